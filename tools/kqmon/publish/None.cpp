// A kqmon built without a messaging engine (the Windows builds): --publish
// and --make-keys are refused at the command line.
#include "MessageSocket.h"

#include "Backend.h"

namespace {
// The one reason that every entry point below throws, each time as an Error of the Start category,
// so a caller sees the same text whichever one it reached.
const char *const kAbsent = "this kqmon was built without ZeroMQ, so it cannot publish";
}

// False, so callers can turn --publish away before any Open function is reached.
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

std::unique_ptr<MarkerSocket> OpenMarkerSocket(const MarkerSettings &) { throw Error{ErrorCategory::Start, kAbsent}; }

// Building a marker's frame needs the engine too, so the label and fields go unread.
std::string MarkerText(const std::string &, const std::vector<std::string> &, std::optional<int64_t>)
{
    throw Error{ErrorCategory::Start, kAbsent};
}

// Throws instead of returning a reason string, so no push is ever attempted.
std::string SendMarker(const std::string &, const std::string &, const std::optional<SubscribeKeys> &, int)
{
    throw Error{ErrorCategory::Start, kAbsent};
}
