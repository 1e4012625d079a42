// Moved to tests/support; kept so that includes of this path still build.
#pragma once

#include "support/process_memory.h"
#include "support/sound_server.h"
#include "support/tone.h"
