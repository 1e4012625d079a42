// Moved to tests/support; kept so that includes of this path still build.
#pragma once

#include "support/recorder_run.h"
