// Feeds arbitrary text to the reader of kept results' records, of the
// taken-last memory and of the memory of acknowledged results, as a damaged or planted file in the folder would: it may
// refuse it, never crash, hang, leak or trip a sanitizer; what it reads is
// written back the same, and a record it reads has paths of the program's
// form and no control character in what reaches a log line. What it reads
// then goes through the take-over's age and order arithmetic at clocks from
// 1970 to the latest stamp, which must hold without overflow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kept_results/AcknowledgedFile.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/kept_results/TakenLast.h"

namespace {

bool SameStep(const UploadStep& a, const UploadStep& b)
{
    return a.What == b.What && a.Server == b.Server && a.ActivityPath == b.ActivityPath &&
           a.ActivityBody == b.ActivityBody && a.VisitFollows == b.VisitFollows && a.VisitPath == b.VisitPath &&
           a.VisitBody == b.VisitBody && a.ActivityTaken == b.ActivityTaken && a.Machine == b.Machine &&
           a.Port == b.Port && a.PortDevice == b.PortDevice && a.AcknowledgedAtMs == b.AcknowledgedAtMs && a.Order == b.Order &&
           a.Attempts == b.Attempts && a.Identity == b.Identity;
}

bool SameStamps(const kept::TakenMap& a, const kept::TakenMap& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.first == y.first && x.second.AtMs == y.second.AtMs;
           });
}

// The memory of acknowledged results, in either form: what it reads has
// stamps a clock can have written, and written in its own form it reads
// back the same.
void ReadAcknowledged(std::string_view text)
{
    kept::AcknowledgedState state;
    if (kept::DecodeAcknowledged(text, state) == kept::AcknowledgedFormat::None)
        return;
    for (const kept::TakenMap* entries : {&state.Identities, &state.Logins}) {
        for (const auto& [key, entry] : *entries) {
            if (!kept::PlausibleStamp(entry.AtMs))
                std::abort();
        }
    }
    kept::AcknowledgedState again;
    if (kept::DecodeAcknowledged(kept::EncodeAcknowledged(state), again) != kept::AcknowledgedFormat::Current ||
        !SameStamps(state.Identities, again.Identities) || !SameStamps(state.Logins, again.Logins))
        std::abort();
}

// The take-over's verdict on a record's stamps, and the ageing of what is
// remembered as taken, at a clock of `nowMs`.
void Judge(const UploadStep& read, const kept::TakenMap& remembered, std::int64_t nowMs)
{
    constexpr std::int64_t kHorizonMs = 24LL * 3600 * 1000;
    const std::uint64_t runStart = static_cast<std::uint64_t>(nowMs) * 1000;
    UploadStep step = read;
    (void)kept::JudgeStamps(step, nowMs, runStart);
    if (kept::StampAhead(step.AcknowledgedAtMs, nowMs) || kept::OrderAhead(step.Order, nowMs) ||
        step.Attempts != read.Attempts)
        std::abort();  // what is kept counts from now at the latest, with its tries
    kept::TakenMap taken = remembered;
    kept::AgeOut(taken, nowMs, kHorizonMs, 4);
    if (taken.size() > 4)
        std::abort();
    for (const auto& [key, entry] : taken) {
        if (kept::PastHorizon(entry.AtMs, nowMs, kHorizonMs))
            std::abort();
        (void)kept::TakenLast::Covers(entry, step.Order, nowMs);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ReadAcknowledged(text);
    kept::TakenMap taken;
    if (kept::DecodeTaken(text, taken)) {
        for (const auto& [key, entry] : taken) {
            if (!kept::PlausibleStamp(entry.AtMs) || !kept::PlausibleOrder(entry.Order))
                std::abort();
        }
        UploadStep none;
        for (const std::int64_t now : {std::int64_t{0}, WallClockMs(), kept::kLatestStampMs})
            Judge(none, taken, now);
    }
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
    for (const std::int64_t now : {std::int64_t{0}, WallClockMs(), kept::kLatestStampMs, step->AcknowledgedAtMs})
        Judge(*step, taken, now);
    return 0;
}
