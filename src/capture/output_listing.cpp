#include "capture/output_listing.h"

#include "capture/capture.h"
#include "capture/completion_wait.h"

namespace kavren {

int listOutputs(CaptureService& service, const std::function<void(const Event&)>& emit) {
  CompletionWait<Result<ShareableContent>> content;
  service.getShareableContent(true, true, content.completion());
  const Result<ShareableContent> listed = content.wait();
  if (!listed) {
    emit({{"event", "error"},
          {"code", classifyStartFailure(listed.error())},
          {"message", listed.error().description}});
    return 2;
  }
  const ShareableContent& targets = listed.value();
  for (const CaptureTarget& target : targets.displays) {
    // Only what the system names as its default is marked; an order is not a name.
    const bool isDefault = !targets.defaultId.empty() && target.id == targets.defaultId;
    emit({{"event", "output"}, {"id", target.id}, {"device", target.name}, {"default", isDefault}});
  }
  return 0;
}

}  // namespace kavren
