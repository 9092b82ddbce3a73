// Zone rules: the POSIX TZ rules of zone file footers in their every form,
// and zone file bytes that are no zone file.
#include "platform/datetime/ZoneRules.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using zone_rules::PosixRule;
using zone_rules::UnixSeconds;
using zone_rules::ZoneRules;

constexpr std::int32_t kHour = 3600;

// Builds Unix seconds from calendar fields read as UTC, with a 1-based month and the full year,
// through timegm rather than mktime so the host's own zone never enters. Utc(2040, 3, 25, 1) is
// 01:00 UTC on 25 March 2040. The wall-time test also uses it to encode a local wall clock as if
// it were UTC.
UnixSeconds Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<UnixSeconds>(timegm(&parts));
}

// Each case parses its rule afresh and checks both the offset and the daylight flag at one
// instant. Pairs of instants one second apart pin down each change to the exact second.
TEST(PosixRule, OffsetsOfEveryRuleForm) {
    struct Case {
        const char* rule;
        const char* what;
        UnixSeconds instant;
        std::int32_t offset;
        bool daylight;
    };
    // POSIX offsets count west of UTC, so "-1" is one hour east. CEST, given no offset of its own,
    // is one hour ahead of CET. Summer starts on the last Sunday of March at the default 02:00
    // local and ends on the last Sunday of October at 03:00 local. In 2040 these are 01:00 UTC on
    // 25 March (02:00 CET) and 01:00 UTC on 28 October (03:00 CEST).
    const char* const berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
    // Greenland: the changes at -2:00 and -1:00, on the Saturday evening.
    const char* const nuuk = "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1";
    // 1 March and 27 October, whether the year is a leap year or not.
    const char* const julian = "AAA0BBB,J60/0,J300/0";
    // Day 59 counted from 0: 29 February in a leap year, else 1 March.
    const char* const zero_based = "AAA0BBB,59/0,299/0";
    // Nuuk traced: -2:00 local on Sunday 25 March is Saturday 22:00 at -03, which is 01:00 UTC on
    // the Sunday. The end, -1:00 at -02, is also 01:00 UTC. For the julian rule, the end at 00:00
    // summer time (+1) on 27 October 2041 is 23:00 UTC on the 26th. The southern and Pacific rules
    // start later in the year than they end, so daylight time wraps over the new year.
    const Case cases[] = {
        {berlin, "winter", Utc(2040, 1, 15, 10), kHour, false},
        {berlin, "summer", Utc(2040, 7, 1, 10), 2 * kHour, true},
        {berlin, "last second of winter", Utc(2040, 3, 25, 0, 59, 59), kHour, false},
        {berlin, "first second of summer", Utc(2040, 3, 25, 1), 2 * kHour, true},
        {berlin, "last second of summer", Utc(2040, 10, 28, 0, 59, 59), 2 * kHour, true},
        {berlin, "first second of winter", Utc(2040, 10, 28, 1), kHour, false},
        {"<+0530>-5:30", "no daylight saving, quoted name", Utc(2040, 7, 1), 5 * kHour + 30 * 60, false},
        {"EST5EDT", "no dates: the United States' rule", Utc(2050, 7, 1, 12), -4 * kHour, true},
        {"EST5EDT", "no dates, winter", Utc(2050, 12, 1, 12), -5 * kHour, false},
        {nuuk, "before a negative start time", Utc(2040, 3, 25, 0, 59, 59), -3 * kHour, false},
        {nuuk, "after a negative start time", Utc(2040, 3, 25, 1), -2 * kHour, true},
        {nuuk, "before a negative end time", Utc(2040, 10, 28, 0, 59, 59), -2 * kHour, true},
        {nuuk, "after a negative end time", Utc(2040, 10, 28, 1), -3 * kHour, false},
        {julian, "leap year, 29 February", Utc(2040, 2, 29, 23, 59, 59), 0, false},
        {julian, "leap year, 1 March", Utc(2040, 3, 1), kHour, true},
        {julian, "27 October at 00:00 summer time", Utc(2041, 10, 26, 23), 0, false},
        {julian, "an hour earlier", Utc(2041, 10, 26, 22, 59, 59), kHour, true},
        {zero_based, "leap year, 28 February", Utc(2040, 2, 28, 23, 59, 59), 0, false},
        {zero_based, "leap year, 29 February", Utc(2040, 2, 29), kHour, true},
        {zero_based, "other year, 28 February", Utc(2041, 2, 28, 12), 0, false},
        {zero_based, "other year, 1 March", Utc(2041, 3, 1), kHour, true},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "southern summer", Utc(2045, 1, 10), 11 * kHour, true},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "southern winter", Utc(2045, 7, 10), 10 * kHour, false},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "southern summer again", Utc(2045, 12, 10), 11 * kHour, true},
        {"<+13>-13<+14>,M9.5.0/3,M4.1.0/4", "daylight saving across the new year", Utc(2040, 1, 1), 14 * kHour,
         true},
        {"XXX3YYY2,M4.1.0,M10.1.0", "a daylight offset of its own", Utc(2040, 7, 1), -2 * kHour, true},
        // Week 5 of a month with four such weekdays: the last one (29 February 2044 is a Monday).
        {"AAA0BBB,M2.5.1/0,M10.1.0", "week 5 means the last", Utc(2044, 2, 29), kHour, true},
    };
    // ASSERT stops the whole test at the first rule that fails to parse, because OffsetAt cannot
    // be called on an empty optional.
    for (const Case& c : cases) {
        const auto rule = PosixRule::Parse(c.rule);
        ASSERT_TRUE(rule.has_value()) << c.rule;
        const auto offset = rule->OffsetAt(c.instant);
        EXPECT_EQ(offset.utc_offset, c.offset) << c.rule << ": " << c.what;
        EXPECT_EQ(offset.daylight, c.daylight) << c.rule << ": " << c.what;
    }
}

// One flaw per text: empty, a name under three letters, a missing offset, an offset of 25 hours,
// an unclosed or empty quoted name, and only one change date. Then month 13, week 6 and weekday 7.
// Then J0 (Julian days start at 1), day 366 (zero-based days end at 365), and a change time of 200
// hours. Last come trailing text and a minute or second of 60.
TEST(PosixRule, TextsThatAreNoRule) {
    for (const char* text : {"", "CE", "CET", "CET-25", "<+05", "<>5", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                             "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J0,J300",
                             "CET-1CEST,366,300", "CET-1CEST,M3.5.0,M10.5.0/200", "CET-1CEST,M3.5.0,M10.5.0x",
                             "CET-1:60", "CET-1CEST,M3.5.0/1:2:60,M10.5.0"}) {
        EXPECT_FALSE(PosixRule::Parse(text).has_value()) << text;
    }
}

TEST(ZoneRules, BytesThatAreNoZoneFile) {
    // The 20-byte file header: the four magic bytes, version '2' and 15 reserved bytes. Each case
    // below adds counts that are missing, too few or inconsistent.
    const std::string header = std::string("TZif2") + std::string(15, '\0');
    // The first three cases are no bytes, the magic alone, and 100 bytes without the magic.
    for (const std::string& bytes : {std::string(), std::string("TZif"), std::string(100, 'x'),
                                     header + std::string(24, '\0'),  // no type
                                     // one type, and more characters than the file holds
                                     header + std::string(16, '\0') + std::string("\0\0\0\1", 4) +
                                         std::string("\x7f\0\0\0", 4)}) {
        EXPECT_FALSE(ZoneRules::FromBytes(bytes).has_value()) << bytes.size();
    }
    // A file that cannot be opened gives an empty result as well.
    EXPECT_FALSE(ZoneRules::ReadFile("/nonexistent/zone").has_value());
}

// Reads the host's zoneinfo database, so this test needs /usr/share/zoneinfo/Europe/Berlin to
// exist. Each wall time is a local clock reading encoded with Utc(). OffsetsOfWallTime returns
// every offset under which that reading occurs.
TEST(ZoneRules, WallTimesAroundTheChanges) {
    const auto rules = ZoneRules::ReadFile("/usr/share/zoneinfo/Europe/Berlin");
    ASSERT_TRUE(rules.has_value());
    struct Case {
        const char* what;
        UnixSeconds wall;
        std::vector<std::int32_t> offsets;
    };
    // 02:30 on 25 March 2040 never occurs, because clocks jump from 02:00 to 03:00, so no offset
    // is listed. 02:30 on 28 October occurs twice: first in summer time (+2), then in winter time
    // (+1), in that order.
    const Case cases[] = {
        {"an ordinary summer hour", Utc(2040, 7, 1, 12), {2 * kHour}},
        {"the skipped hour", Utc(2040, 3, 25, 2, 30), {}},
        {"the repeated hour", Utc(2040, 10, 28, 2, 30), {2 * kHour, kHour}},
    };
    for (const Case& c : cases) {
        zone_rules::ZoneOffset before;
        std::vector<std::int32_t> offsets;
        for (const auto& offset : rules->OffsetsOfWallTime(c.wall, before)) offsets.push_back(offset.utc_offset);
        EXPECT_EQ(offsets, c.offsets) << c.what;
    }
    // For a skipped wall time, the out parameter receives the offset in force just before the gap,
    // here winter time.
    zone_rules::ZoneOffset before;
    (void)rules->OffsetsOfWallTime(Utc(2040, 3, 25, 2, 30), before);
    EXPECT_EQ(before.utc_offset, kHour) << "the offset before the skipped hour";
}

}  // namespace
