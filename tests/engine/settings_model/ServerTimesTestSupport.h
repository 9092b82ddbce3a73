// Test helpers for time-dependent records and bodies: a zone set through TZ
// and a fixed UTC clock, each put back when the scope ends.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/datetime/DateTime.h"

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

// Fixes "now" at a UTC date-time value.
class ScopedUtcClock {
public:
    explicit ScopedUtcClock(TDateTime utc) : old_(SetUtcClock([point = DateTimeToTimePoint(utc)] { return point; })) {}
    ~ScopedUtcClock() { SetUtcClock(old_); }
    ScopedUtcClock(const ScopedUtcClock&) = delete;
    ScopedUtcClock& operator=(const ScopedUtcClock&) = delete;

private:
    UtcClock old_;
};

inline std::string LocalText(TDateTime value) { return FormatDateTime("yyyy'-'mm'-'dd' 'hh':'nn':'ss'.'zzz", value); }
