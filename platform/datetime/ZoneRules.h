// The rules of one time zone, read from a compiled zone file (TZif, as in
// /usr/share/zoneinfo): its list of transitions and, for every instant after
// the last of them, the POSIX TZ rule in the file's footer. Files built "fat"
// list transitions up to 2037 and "slim" ones hardly any, so the footer is
// what gives summer time in later years and in slim files at all.
//
// Internal to platform/datetime: DateTime.cpp picks the zone and converts;
// this unit only reads files and answers "which offset at this instant".
// Leap-second ("right/") files are read as their transitions say; their leap
// records are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zone_rules {

// Seconds since 1970-01-01 00:00 UTC.
using UnixSeconds = std::int64_t;

// An offset from UTC (east positive) and whether it is daylight saving time.
struct ZoneOffset {
    std::int32_t utc_offset = 0;
    bool daylight = false;
    friend bool operator==(const ZoneOffset&, const ZoneOffset&) = default;
};

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" or "<+0530>-5:30".
class PosixRule {
public:
    // None for a text that is no rule this reader knows.
    static std::optional<PosixRule> Parse(std::string_view text);

    ZoneOffset OffsetAt(UnixSeconds instant) const;

private:
    // A day of the year on which daylight saving starts or ends, and the
    // local time of day (seconds, may be negative or beyond a day) of the change.
    struct ChangeDay {
        enum class Form { JulianNoLeap, ZeroBased, MonthWeekDay } form = Form::MonthWeekDay;
        int day = 0;  // Jn: 1..365, n: 0..365, M: weekday 0 (Sunday)..6
        int month = 0;
        int week = 0;  // 1..5, 5 the last
        std::int32_t time = 2 * 3600;
    };
    static std::optional<ChangeDay> ParseChangeDay(std::string_view& text);
    // The instant of the change in `year`, the change's local time read with
    // the offset in force before it.
    static UnixSeconds ChangeInstant(const ChangeDay& change, int year, std::int32_t offset_before);

    ZoneOffset standard_;
    std::optional<ZoneOffset> daylight_;
    ChangeDay start_;
    ChangeDay end_;
};

class ZoneRules {
public:
    // The rules of a zone file; none when it cannot be read or is no TZif file.
    static std::optional<ZoneRules> ReadFile(const std::string& path);
    // The same, from the file's bytes.
    static std::optional<ZoneRules> FromBytes(std::string_view bytes);
    // UTC all the time.
    static ZoneRules Utc();

    ZoneOffset OffsetAt(UnixSeconds instant) const;
    // The offsets that a local wall time (seconds since 1970-01-01 00:00 of
    // the wall clock) may have: one, two in a repeated hour (earlier instant
    // first), none in a skipped hour. `before` receives the offset in force
    // before such a change.
    std::vector<ZoneOffset> OffsetsOfWallTime(UnixSeconds wall, ZoneOffset& before) const;

private:
    std::vector<UnixSeconds> transitions_;
    std::vector<ZoneOffset> offset_after_;  // one per transition
    ZoneOffset first_;                      // before the first transition
    std::optional<PosixRule> footer_;
};

}  // namespace zone_rules
