// Feeds arbitrary text to the reader of kept results' records, as a damaged
// or planted file in the folder would: it may refuse it, never crash, hang,
// leak or trip a sanitizer; what it reads is written back the same, and a
// record it reads has paths of the program's form and no control character
// in what reaches a log line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/server/ResultSpool.h"

namespace {

bool SameStep(const UploadStep& a, const UploadStep& b)
{
    return a.What == b.What && a.Server == b.Server && a.ActivityPath == b.ActivityPath &&
           a.ActivityBody == b.ActivityBody && a.VisitFollows == b.VisitFollows && a.VisitPath == b.VisitPath &&
           a.VisitBody == b.VisitBody && a.ActivityTaken == b.ActivityTaken && a.Machine == b.Machine &&
           a.Port == b.Port && a.PortDevice == b.PortDevice && a.AcknowledgedAtMs == b.AcknowledgedAtMs && a.Order == b.Order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const std::optional<UploadStep> step = DecodeUploadRecord(text, why);
    if (!step) {
        if (why.empty())
            std::abort();  // a refusal must say why (it goes into the log line)
        return 0;
    }
    const auto idPath = [](const std::string& path) {
        const std::size_t digits = path.find_first_not_of("0123456789", path.starts_with('-') ? 1 : 0);
        return path.size() >= 2 && digits == path.size() - 1 && path.back() == '/';
    };
    const auto masked = [](const std::string& text) {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return false;
        }
        return true;
    };
    if (!idPath(step->ActivityPath) || (step->VisitFollows && !idPath(step->VisitPath)) || !masked(step->What) ||
        !masked(step->Machine) || !masked(step->Port) || !masked(step->PortDevice))
        std::abort();
    // A record read is sent as read: written again, it reads back the same.
    std::string again;
    const std::optional<UploadStep> reread = DecodeUploadRecord(EncodeUploadRecord(*step), again);
    if (!reread || !SameStep(*step, *reread))
        std::abort();
    return 0;
}
