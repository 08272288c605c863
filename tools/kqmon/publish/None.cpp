// A kqmon built without a messaging engine (the Windows builds): --publish
// and --make-keys are refused at the command line.
#include "MessageSocket.h"

#include "Backend.h"

namespace {
const char *const kAbsent = "this kqmon was built without ZeroMQ, so it cannot publish";
}

bool PublishingAvailable() { return false; }

std::unique_ptr<MessageSocket> OpenMessageSocket(const PublishSettings &)
{
    throw Error{ErrorCategory::Start, kAbsent};
}

std::unique_ptr<SubscribeSocket> OpenSubscribeSocket(const std::string &, const std::vector<std::string> &,
                                                     const std::optional<SubscribeKeys> &)
{
    throw Error{ErrorCategory::Start, kAbsent};
}

std::string MakeKeyPair(platform::Backend &, const std::string &) { throw Error{ErrorCategory::Start, kAbsent}; }
