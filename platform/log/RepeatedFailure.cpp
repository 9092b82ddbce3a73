/*
 * Builds throttled failure lines from one run state shared by Failed and Succeeded: whether it is
 * failing, the kind, when the run began and was last logged, and two counters. DurationText
 * renders the elapsed times. A run starts on the first failure or on a change of kind, and
 * Succeeded ends it.
 */
#include "platform/log/RepeatedFailure.h"

namespace {

constexpr long long kSecondsPerMinute = 60;
constexpr long long kSecondsPerHour = 60 * kSecondsPerMinute;

// For example, 1 gives "1 time" and 3 gives "3 times".
std::string Times(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " time" : " times"); }

}  // namespace

std::string DurationText(std::chrono::steady_clock::duration duration) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (seconds < kSecondsPerMinute) {
        // A negative duration prints as "0 s".
        return std::to_string(seconds < 0 ? 0 : seconds) + " s";
    }
    if (seconds < kSecondsPerHour) {
        const long long rest = seconds % kSecondsPerMinute;
        // For example, 185 s gives "3 min 5 s", and 180 s gives just "3 min".
        return std::to_string(seconds / kSecondsPerMinute) + " min" +
               (rest != 0 ? " " + std::to_string(rest) + " s" : std::string());
    }
    // Past an hour the seconds are dropped: 7830 s gives "2 h 10 min".
    const long long minutes = (seconds % kSecondsPerHour) / kSecondsPerMinute;
    return std::to_string(seconds / kSecondsPerHour) + " h" +
           (minutes != 0 ? " " + std::to_string(minutes) + " min" : std::string());
}

std::optional<std::string> RepeatedFailureLog::Failed(std::string_view kind, std::string_view line,
                                                      Clock::time_point now) {
    if (!failing_ || kind != kind_) {
        failing_ = true;
        kind_ = kind;
        firstAt_ = now;
        loggedAt_ = now;
        total_ = 1;
        sinceLogged_ = 0;
        return std::string(line);
    }
    ++total_;
    ++sinceLogged_;
    // Repeats inside the interval are counted but stay silent.
    if (now - loggedAt_ < interval_) {
        return std::nullopt;
    }
    std::string text(line);
    // With a 60 s interval and failures every 10 s from 0, the failure at 60 s logs "(again 6
    // times in 1 min; 7 times in all since it began 1 min ago)".
    text += " (again " + Times(sinceLogged_) + " in " + DurationText(now - loggedAt_) + "; " +
            Times(total_) + " in all since it began " + DurationText(now - firstAt_) + " ago)";
    loggedAt_ = now;
    sinceLogged_ = 0;
    return text;
}

std::optional<std::string> RepeatedFailureLog::Succeeded(std::string_view line, Clock::time_point now) {
    if (!failing_) {
        return std::nullopt;
    }
    failing_ = false;
    std::string text(line);
    // Any run reports its end, even when only its first failure was logged.
    text += " (after failing " + Times(total_) + " in " + DurationText(now - firstAt_) + ")";
    kind_.clear();
    total_ = 0;
    sinceLogged_ = 0;
    return text;
}
