// Keeps a failure that comes back again and again (a server out of reach,
// asked every second) from filling the log: the first failure is logged,
// repeats of the same kind at most once a RepeatedFailureLog::Interval with
// how many there were, and the end of the run once. A failure of another
// kind is news and is logged at once. Time is passed in, so the rules are
// tested without waiting. Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class RepeatedFailureLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds Interval{60};

    explicit RepeatedFailureLog(Clock::duration interval = Interval) : interval_(interval) {}

    // A failure at `now`. `kind` tells failures apart (the same kind again is
    // a repeat); `line` says what failed. Returns the line to log, if any: the
    // line itself the first time, with the count of repeats once the interval
    // has passed since the last line.
    std::optional<std::string> Failed(std::string_view kind, std::string_view line, Clock::time_point now);

    // It worked at `now`. Returns `line` with how many failures there were
    // and for how long, when a failure was logged since it last worked;
    // nothing otherwise.
    std::optional<std::string> Succeeded(std::string_view line, Clock::time_point now);

    bool Failing() const { return failing_; }

private:
    Clock::duration interval_;
    bool failing_ = false;
    std::string kind_;
    Clock::time_point firstAt_{};
    Clock::time_point loggedAt_{};
    std::uint64_t total_ = 0;
    std::uint64_t sinceLogged_ = 0;  // repeats not yet logged
};

// A duration for a log line: "45 s", "3 min 5 s", "2 h 10 min".
std::string DurationText(std::chrono::steady_clock::duration duration);
