/*
 * Collects the entries of one list answer that could not be read and reports them in a single line
 * per read. Add is called once for each left-out entry. Report is then called once, after the list
 * is finished. Each list name has its own RepeatedFailureLog, kept in a process-wide map behind
 * limitersLock, so reads of the same list share one limiter. ForgetLeftOutEntries empties that
 * map.
 */
#include "engine/readers/LeftOutEntries.h"

#include <map>
#include <mutex>
#include <optional>

#include "platform/log/Log.h"
#include "platform/log/RepeatedFailure.h"
#include "platform/text/Text.h"

namespace readers_detail {

namespace {

// A reason is the converter's words; cut so that a line stays a line.
constexpr std::size_t kLongestReason = 120;

// One limiter per list (a handful: each list of each server).
std::mutex limitersLock;
// A function-local static, created on first use. It is only touched while limitersLock is held.
std::map<std::string, RepeatedFailureLog, std::less<>>& Limiters()
{
    static std::map<std::string, RepeatedFailureLog, std::less<>> limiters;
    return limiters;
}

// The place is zero-based but shown one-based: place 0 without an id gives "entry 1 (no id)". An
// id that JsonInt rejects gives "entry 1 (id unreadable)" rather than throwing out of Add.
std::string EntryName(const JsonNode& entry, std::size_t place)
{
    const std::string at = "entry " + std::to_string(place + 1);
    if (!HasChild(entry, "id"))
        return at + " (no id)";
    try {
        return "id " + std::to_string(JsonInt(Child(entry, "id")));
    } catch (const JsonError&) {
        return at + " (id unreadable)";
    }
}

}  // namespace

void LeftOutEntries::Add(const JsonNode& entry, std::size_t place, std::string_view why)
{
    ++count_;
    // Counting goes on past the cap. With 13 entries left out, 10 are named and Report adds "; and
    // 3 more".
    if (named_.size() >= NamedAtMost)
        return;
    // A reason longer than 120 characters keeps its first 120 and gets "..." appended; it then
    // passes through ControlsMasked.
    std::string reason(why.substr(0, kLongestReason));
    if (why.size() > kLongestReason)
        reason += "...";
    named_.push_back(EntryName(entry, place) + ": " + ControlsMasked(std::move(reason)));
}

void LeftOutEntries::Report(const std::string& list, std::size_t listed) const
{
    const auto now = RepeatedFailureLog::Clock::now();
    std::optional<std::string> line;
    bool warning = false;
    {
        // The lock covers only the limiter lookup and update. The line is logged after it is
        // released.
        std::scoped_lock lock(limitersLock);
        auto& limiters = Limiters();
        // A limiter for a list exists only after a read that left entries out. A clean read of a
        // list that never failed logs nothing and creates no limiter.
        if (count_ == 0) {
            const auto found = limiters.find(list);
            if (found != limiters.end())
                line = found->second.Succeeded(list + ": every entry read again", now);
        } else {
            std::string what;
            for (const std::string& named : named_)
                what += (what.empty() ? "" : "; ") + named;
            if (count_ > named_.size())
                what += "; and " + std::to_string(count_ - named_.size()) + " more";
            const std::string text = list + ": " + std::to_string(count_) + " of " + std::to_string(listed) +
                                     " entries left out (" + what + "); the others are used";
            // The same entries again are a repeat; other ones are news.
            line = limiters[list].Failed(what, text, now);
            warning = true;
        }
    }
    if (!line)
        return;
    if (warning)
        LogWarning(*line);
    else
        LogInfo(*line);
}

void ForgetLeftOutEntries()
{
    std::scoped_lock lock(limitersLock);
    Limiters().clear();
}

}  // namespace readers_detail
