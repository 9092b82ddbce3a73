// Date-time values: calendar parts, formatting, reading with per-call
// settings, local/UTC conversion in real zones (TZ) across DST changes, and
// the replaceable clock.
#include "platform/datetime/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
public:
    // Saves any current TZ, then overwrites it and calls tzset so the C library's local-time
    // functions re-read the zone. Without tzset they could keep converting in the zone that was
    // loaded before.
    explicit ScopedTz(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the saved TZ, or unsets it when there was none, rather than leaving an empty TZ
    // behind. tzset then makes the restored zone take effect for the next test.
    ~ScopedTz() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // Copying is deleted because two copies would each restore or unset TZ on destruction.
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    // Empty when TZ was unset at construction; this is what tells the destructor to unset instead
    // of set.
    std::optional<std::string> old_;
};

// TDateTime counts days, so one millisecond is 1/86,400,000 of a day. Tests compare against a
// tenth of this so any error of a whole millisecond fails. For example, 07:30 is 7.5/24 = 0.3125.
constexpr double kOneMs = 1.0 / 86'400'000;

// Every separator is quoted, so the output never depends on the locale's separators. Milliseconds
// are included, so a drift of one millisecond shows in the compared text.
std::string Iso(TDateTime value) { return FormatDateTime("yyyy'-'mm'-'dd' 'hh':'nn':'ss'.'zzz", value); }

// Starts from the user locale but pins the date separator and the year-first short form, so
// reading does not depend on the machine's locale. Only the decimal and time separators vary per
// call.
FormatSettings ServerSettings(char decimal = '.', char time_sep = ':') {
    FormatSettings s = UserLocaleFormatSettings();
    s.DateSeparator = '-';
    s.ShortDateFormat = "yyyy-MM-dd";
    s.DecimalSeparator = decimal;
    s.TimeSeparator = time_sep;
    return s;
}

}  // namespace

// Day 0 is 1899-12-30, so 1900-01-01 is day 2. The fraction is the time of day. For -1.25, the
// whole part picks day -1 (1899-12-29) and the fraction 0.25 still means 06:00 after that
// midnight; it does not mean 06:00 before it.
TEST(DateTimeParts, EncodeAndDecode) {
    struct Case {
        int y, mo, d, h, mi, s, ms;
        double value;
    };
    const Case cases[] = {
        {1899, 12, 30, 0, 0, 0, 0, 0.0},
        {1900, 1, 1, 0, 0, 0, 0, 2.0},
        {1899, 12, 30, 7, 30, 0, 0, 0.3125},
        {1899, 12, 29, 6, 0, 0, 0, -1.25},  // before day 0 the fraction still counts forward
        {2024, 2, 29, 12, 0, 0, 0, 45351.5},
    };
    for (const auto& c : cases) {
        // The value is checked in both directions: encode must give the table value and decode
        // must give back its parts.
        EXPECT_NEAR(EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms), c.value, kOneMs / 10) << c.value;
        const DateTimeParts p = DecodeDateTime(c.value);
        EXPECT_EQ(p.year, c.y) << c.value;
        EXPECT_EQ(p.month, c.mo) << c.value;
        EXPECT_EQ(p.day, c.d) << c.value;
        EXPECT_EQ(p.hour, c.h) << c.value;
        EXPECT_EQ(p.minute, c.mi) << c.value;
    }
    // Seconds and milliseconds are checked once here because the table rows all have zero for
    // them.
    const TDateTime v = EncodeDateTime(2024, 3, 5, 7, 8, 9, 12);
    const DateTimeParts p = DecodeDateTime(v);
    EXPECT_EQ(p.second, 9);
    EXPECT_EQ(p.millisecond, 12);
    EXPECT_EQ(YearOf(v), 2024);

    // Every invalid part throws: February 29 in a non-leap year, month 13, hour 24 and year 0.
    EXPECT_THROW(EncodeDateTime(2023, 2, 29), DateTimeConvertError);
    EXPECT_THROW(EncodeDateTime(2024, 13, 1), DateTimeConvertError);
    EXPECT_THROW(EncodeDateTime(2024, 1, 1, 24), DateTimeConvertError);
    EXPECT_THROW(EncodeDateTime(0, 1, 1), DateTimeConvertError);
}

// Doubled letters pad and single letters do not; zzz pads to three digits and z does not, as 9 ms
// gives "009" but 12 ms gives "12". An mm right after hh reads as minutes. Unquoted '/' and ':'
// take the settings' date and time separators.
TEST(DateTimeFormat, QuotedLiteralsAndSpecifiers) {
    const char* kUtcForm = "yyyy'-'mm'-'dd'T'hh':'nn':'ss'.'zzz'Z'";
    EXPECT_EQ(FormatDateTime(kUtcForm, EncodeDateTime(2024, 3, 5, 7, 8, 9, 12)), "2024-03-05T07:08:09.012Z");
    EXPECT_EQ(FormatDateTime(kUtcForm, EncodeDateTime(2024, 3, 5, 7, 8, 9, 9)), "2024-03-05T07:08:09.009Z");
    EXPECT_EQ(FormatDateTime(kUtcForm, EncodeDateTime(2024, 12, 31, 23, 59, 59, 999)), "2024-12-31T23:59:59.999Z");
    // Literals never take the locale's separators.
    FormatSettings odd;
    odd.DateSeparator = '.';
    odd.TimeSeparator = '#';
    EXPECT_EQ(FormatDateTime(kUtcForm, EncodeDateTime(2024, 3, 5, 7, 8, 9, 12), odd), "2024-03-05T07:08:09.012Z");
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:mm", EncodeDateTime(2024, 3, 5, 7, 8), odd), "05.03.2024 07#08");
    EXPECT_EQ(FormatDateTime("d.m.yy h:n:s z", EncodeDateTime(2024, 3, 5, 7, 8, 9, 12)), "5.3.24 7:8:9 12");
}

// At exactly midnight the time part is left out, so a date-only value prints as a bare date.
TEST(DateTimeFormat, DefaultTextFormOmitsMidnight) {
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2024, 12, 31, 1, 0, 0)), "2024-12-31 01:00:00");
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2024, 12, 31)), "2024-12-31");
    // The default form reads back with the default settings.
    EXPECT_DOUBLE_EQ(StrToDateTime(L"2024-12-31 01:00:00", UserLocaleFormatSettings()),
                     EncodeDateTime(2024, 12, 31, 1, 0, 0));
}

// Accepted forms include 'T' or runs of spaces between date and time, surrounding blanks,
// one-digit parts and a missing seconds field. Offsets are subtracted to give UTC: 10:00+01:00
// becomes 09:00, 10:00-0530 becomes 15:30, and 00:30+02 moves back a day to 22:30. More than three
// fraction digits are accepted and come out as .123.
TEST(DateTimeRead, AcceptedForms) {
    struct Case {
        const wchar_t* text;
        const char* expected;
    };
    const Case cases[] = {
        {L"2024-03-05", "2024-03-05 00:00:00.000"},
        {L"2024-03-05 10:00:00", "2024-03-05 10:00:00.000"},
        {L"  2024-03-05   10:00:00 ", "2024-03-05 10:00:00.000"},
        {L"2024-3-5 1:2:3", "2024-03-05 01:02:03.000"},
        {L"2024-03-05 10:00", "2024-03-05 10:00:00.000"},
        {L"2024-03-05T10:00:00", "2024-03-05 10:00:00.000"},
        {L"2024-03-05T10:00:00.5", "2024-03-05 10:00:00.500"},
        {L"2024-03-05T10:00:00.123456", "2024-03-05 10:00:00.123"},
        {L"2024-03-05T10:00:00Z", "2024-03-05 10:00:00.000"},
        {L"2024-03-05T10:00:00.250Z", "2024-03-05 10:00:00.250"},
        {L"2024-03-05T10:00:00+01:00", "2024-03-05 09:00:00.000"},
        {L"2024-03-05T10:00:00-0530", "2024-03-05 15:30:00.000"},
        {L"2024-03-05T00:30:00+02", "2024-03-04 22:30:00.000"},
        {L"2024-02-29 23:59:59", "2024-02-29 23:59:59.000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Iso(StrToDateTime(c.text, ServerSettings())), c.expected);
    }
}

// Each text must throw. The list covers empty and null words, the wrong date separator, trailing
// text, impossible dates and times, a two-digit year, 'T' or an hour with nothing after it, a
// three-digit month, an offset of +25:00, a bare dot, a doubled 'T' and a leading digit outside
// ASCII.
TEST(DateTimeRead, RejectedTexts) {
    const wchar_t* texts[] = {
        L"", L"null", L"NULL", L"2024/03/05", L"2024-03-05x", L"2024-03-05 10:00:00 x",
        L"2024-02-30", L"2023-02-29", L"2024-13-01", L"2024-03-05 24:00:00", L"2024-03-05 10:60:00",
        L"24-03-05", L"2024-03-05T", L"2024-03-05 10", L"2024-003-05", L"2024-03-05T10:00:00+25:00",
        L"2024-03-05T10:00:00.", L"2024-03-05TT10:00:00", L"\u0662024-03-05",
    };
    for (const wchar_t* text : texts) {
        EXPECT_THROW(StrToDateTime(text, ServerSettings()), DateTimeConvertError);
    }
}

// With ',' as decimal separator both ",25" and ".25" read, but with '.' a comma is rejected. A '.'
// time separator makes ':' fail. The field order comes from ShortDateFormat, so "dd/mm/yyyy" reads
// 05.03.2024 as 5 March.
TEST(DateTimeRead, SettingsOfTheCallDecide) {
    // Decimal comma, as the visit setters ask; '.' stays readable (ISO).
    EXPECT_EQ(Iso(StrToDateTime(L"2024-03-05 10:00:00,25", ServerSettings(','))), "2024-03-05 10:00:00.250");
    EXPECT_EQ(Iso(StrToDateTime(L"2024-03-05 10:00:00.25", ServerSettings(','))), "2024-03-05 10:00:00.250");
    EXPECT_THROW(StrToDateTime(L"2024-03-05 10:00:00,25", ServerSettings('.')), DateTimeConvertError);
    // Another time separator.
    EXPECT_EQ(Iso(StrToDateTime(L"2024-03-05 10.05.00", ServerSettings(',', '.'))), "2024-03-05 10:05:00.000");
    EXPECT_THROW(StrToDateTime(L"2024-03-05 10:05:00", ServerSettings(',', '.')), DateTimeConvertError);
    // Day-first order from the short date form.
    FormatSettings dmy = ServerSettings();
    dmy.ShortDateFormat = "dd/mm/yyyy";
    dmy.DateSeparator = '.';
    EXPECT_EQ(Iso(StrToDateTime(L"05.03.2024", dmy)), "2024-03-05 00:00:00.000");
}

// Worked values: 12:00:00,5 is half a day plus half a second, 0.5 + 0.5/86400. 23:59:59 is
// 86399/86400. A zone suffix, a date, trailing text or an hour alone throws.
TEST(DateTimeRead, TimeOfDay) {
    struct Case {
        const wchar_t* text;
        double value;
    };
    const Case cases[] = {
        {L"07:30:00", 0.3125},
        {L"7:30", 0.3125},
        {L"00:00:00", 0.0},
        {L"12:00:00,5", 0.5 + 0.5 / 86400},
        {L"23:59:59", 86399.0 / 86400},
    };
    for (const auto& c : cases) EXPECT_NEAR(StrToTime(c.text, ServerSettings(',')), c.value, kOneMs / 10);
    const wchar_t* bad[] = {L"", L"null", L"24:00:00", L"07:30:00Z", L"2024-01-01", L"07:30:00 x", L"7"};
    for (const wchar_t* text : bad) EXPECT_THROW(StrToTime(text, ServerSettings(',')), DateTimeConvertError);
}

// A plain zone name, one with a leading colon and a full path under the zoneinfo folder all report
// the bare name. An unknown name still reports some non-empty zone.
TEST(DateTimeZone, TzNamesTheZone) {
    {
        ScopedTz tz("Europe/Berlin");
        EXPECT_EQ(LocalZoneName(), "Europe/Berlin");
    }
    {
        ScopedTz tz(":America/New_York");
        EXPECT_EQ(LocalZoneName(), "America/New_York");
    }
    {
        ScopedTz tz("/usr/share/zoneinfo/Asia/Kolkata");
        EXPECT_EQ(LocalZoneName(), "Asia/Kolkata");
    }
    {
        ScopedTz tz("Nowhere/Atlantis");  // falls back to the system zone
        EXPECT_FALSE(LocalZoneName().empty());
    }
}

// Berlin is UTC+1 in winter and +2 in summer. New York at -5 moves 00:00 back to the previous
// evening, and Kolkata at +5:30 moves 23:45 into the next day. Each local value must also convert
// back to the same instant.
TEST(DateTimeZone, ConversionsInRealZones) {
    struct Case {
        const char* zone;
        const char* what;
        TDateTime utc;
        const char* local;
    };
    const Case cases[] = {
        {"Europe/Berlin", "winter", EncodeDateTime(2024, 1, 15, 10), "2024-01-15 11:00:00.000"},
        {"Europe/Berlin", "summer", EncodeDateTime(2024, 7, 1, 8), "2024-07-01 10:00:00.000"},
        {"Europe/Berlin", "date only", EncodeDateTime(2024, 12, 31), "2024-12-31 01:00:00.000"},
        {"America/New_York", "winter", EncodeDateTime(2024, 12, 31), "2024-12-30 19:00:00.000"},
        {"America/New_York", "summer", EncodeDateTime(2024, 7, 1, 12), "2024-07-01 08:00:00.000"},
        {"Asia/Kolkata", "half hour", EncodeDateTime(2024, 3, 5, 23, 45), "2024-03-06 05:15:00.000"},
    };
    for (const auto& c : cases) {
        ScopedTz tz(c.zone);
        const TDateTime local = UtcToLocal(c.utc);
        EXPECT_EQ(Iso(local), c.local) << c.zone << " " << c.what;
        EXPECT_NEAR(LocalToUtc(local), c.utc, kOneMs / 10) << c.zone << " " << c.what;
    }
}

// In Berlin, 02:00 to 03:00 local on 2024-03-31 never happens, so it throws. The repeated 02:30 on
// 27 October is taken at the standard offset (+1, giving 01:30 UTC), while 01:30 is still summer
// time (+2, giving 23:30 the day before). New York's repeated 01:30 likewise uses -5.
TEST(DateTimeZone, SkippedHourRaisesAndRepeatedHourIsStandardTime) {
    struct Case {
        const char* zone;
        TDateTime local;
        const char* utc;  // nullptr: the local time does not exist
    };
    const Case cases[] = {
        // Berlin: 2024-03-31 02:00 -> 03:00, 2024-10-27 03:00 -> 02:00.
        {"Europe/Berlin", EncodeDateTime(2024, 3, 31, 1, 30), "2024-03-31 00:30:00.000"},
        {"Europe/Berlin", EncodeDateTime(2024, 3, 31, 2, 0), nullptr},
        {"Europe/Berlin", EncodeDateTime(2024, 3, 31, 2, 30), nullptr},
        {"Europe/Berlin", EncodeDateTime(2024, 3, 31, 3, 30), "2024-03-31 01:30:00.000"},
        {"Europe/Berlin", EncodeDateTime(2024, 10, 27, 2, 30), "2024-10-27 01:30:00.000"},
        {"Europe/Berlin", EncodeDateTime(2024, 10, 27, 1, 30), "2024-10-26 23:30:00.000"},
        // New York: 2024-03-10 02:00 -> 03:00, 2024-11-03 02:00 -> 01:00.
        {"America/New_York", EncodeDateTime(2024, 3, 10, 2, 30), nullptr},
        {"America/New_York", EncodeDateTime(2024, 3, 10, 3, 30), "2024-03-10 07:30:00.000"},
        {"America/New_York", EncodeDateTime(2024, 11, 3, 1, 30), "2024-11-03 06:30:00.000"},
        // Kolkata has no daylight saving.
        {"Asia/Kolkata", EncodeDateTime(2024, 3, 31, 2, 30), "2024-03-30 21:00:00.000"},
    };
    for (const auto& c : cases) {
        ScopedTz tz(c.zone);
        if (c.utc == nullptr) {
            EXPECT_THROW(LocalToUtc(c.local), InvalidLocalTimeError) << c.zone << " " << Iso(c.local);
        } else {
            EXPECT_EQ(Iso(LocalToUtc(c.local)), c.utc) << c.zone << " " << Iso(c.local);
        }
    }
}

// ShiftForward subtracts the winter offset: 02:30 - 1 h = 01:30 UTC. That instant displays as
// 03:30 summer time.
TEST(DateTimeZone, SkippedHourShiftedForwardOnRequest) {
    ScopedTz tz("Europe/Berlin");
    // 02:30 read with the winter offset is the instant of 03:30 summer time.
    const TDateTime utc = LocalToUtc(EncodeDateTime(2024, 3, 31, 2, 30), NonexistentLocalTime::ShiftForward);
    EXPECT_EQ(Iso(utc), "2024-03-31 01:30:00.000");
    EXPECT_EQ(Iso(UtcToLocal(utc)), "2024-03-31 03:30:00.000");
}

// 00:30 UTC at +2 and 01:30 UTC at +1 both show 02:30. Because LocalToUtc picks standard time,
// only the second one converts back to its own instant.
TEST(DateTimeZone, BothPassesOfTheRepeatedHourReadAsTheSameWallTime) {
    ScopedTz tz("Europe/Berlin");
    EXPECT_EQ(Iso(UtcToLocal(EncodeDateTime(2024, 10, 27, 0, 30))), "2024-10-27 02:30:00.000");
    EXPECT_EQ(Iso(UtcToLocal(EncodeDateTime(2024, 10, 27, 1, 30))), "2024-10-27 02:30:00.000");
}

// SetUtcClock returns the previous clock, which is put back so later tests see real time again.
// Now() adds Berlin's May offset, +2: 12:30 becomes 14:30.
TEST(DateTimeClock, InjectedClockDrivesNow) {
    ScopedTz tz("Europe/Berlin");
    const auto fixed = DateTimeToTimePoint(EncodeDateTime(2024, 5, 1, 12, 30, 5, 120));
    UtcClock old = SetUtcClock([fixed] { return fixed; });
    EXPECT_EQ(Iso(NowUtc()), "2024-05-01 12:30:05.120");
    EXPECT_EQ(Iso(Now()), "2024-05-01 14:30:05.120");
    SetUtcClock(old);
    // The system clock is back: now is after the fixed instant.
    EXPECT_GT(NowUtc(), EncodeDateTime(2024, 5, 2));
}

// The Unix epoch, 1970-01-01, is day 25569 counted from 1899-12-30.
TEST(DateTimeClock, TimePointRoundTrip) {
    const TDateTime value = EncodeDateTime(2031, 8, 9, 10, 11, 12, 345);
    EXPECT_NEAR(TimePointToDateTime(DateTimeToTimePoint(value)), value, kOneMs / 10);
    const auto unix_epoch = std::chrono::system_clock::time_point{};
    EXPECT_DOUBLE_EQ(TimePointToDateTime(unix_epoch), 25569.0);
}

// ------------------------------------------------ beyond the listed years

namespace {

// A zone folder of its own, with zones compiled by zic from source text.
class CompiledZones {
public:
    // mkdtemp replaces the XXXXXX in the buffer itself, so the string holds the created folder's
    // real name afterwards. On failure the constructor throws and no object exists to clean up.
    CompiledZones() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-zones-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
        root_ = pattern;
    }
    // Uses the error_code overload so a failed removal cannot throw from the destructor.
    ~CompiledZones() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    CompiledZones(const CompiledZones&) = delete;
    CompiledZones& operator=(const CompiledZones&) = delete;

    // Compiles the source with "zic -b <bloat>"; true when zic succeeded.
    bool Compile(const std::string& source, const char* bloat) const {
        // The temporary ofstream is flushed and closed at the end of its statement, before zic
        // reads the file. Paths are single-quoted for the shell, and zic's exit status decides the
        // result.
        const auto file = root_ / "zones.src";
        std::ofstream(file) << source;
        const std::string command = Zic() + " -b " + bloat + " -d '" + root_.string() + "' '" + file.string() + "'";
        return std::system(command.c_str()) == 0;
    }
    // Zones are compiled into the folder under their own names, so Test/Berlin lands at
    // root/Test/Berlin.
    std::string PathOf(const std::string& zone) const { return (root_ / zone).string(); }

private:
    // zic lives in /usr/sbin, which a user's PATH may lack.
    static std::string Zic() { return std::system("command -v zic >/dev/null 2>&1") == 0 ? "zic" : "/usr/sbin/zic"; }
    std::filesystem::path root_;
};

// Central European rules only from 1996 on: a slim file of this needs no
// transition at all, every offset comes from its rule footer.
const char* const kEuropeanSource =
    "Rule\tEU\t1996\tmax\t-\tMar\tlastSun\t1:00u\t1:00\tS\n"
    "Rule\tEU\t1996\tmax\t-\tOct\tlastSun\t1:00u\t0\t-\n"
    "Zone\tTest/Berlin\t1:00\tEU\tCE%sT\n";
// The southern hemisphere: summer time from October to April.
const char* const kSouthernSource =
    "Rule\tAS\t2008\tmax\t-\tApr\tSun>=1\t2:00s\t0\tS\n"
    "Rule\tAS\t2008\tmax\t-\tOct\tSun>=1\t2:00s\t1:00\tD\n"
    "Zone\tTest/Sydney\t10:00\tAS\tAE%sT\n";

struct ZoneCase {
    const char* what;
    TDateTime utc;
    const char* local;
};

// TZ is set once for the whole batch. Each case must match its local text and convert back to its
// UTC instant.
void ExpectConversions(const std::string& zone, const std::vector<ZoneCase>& cases) {
    ScopedTz tz(zone.c_str());
    for (const ZoneCase& c : cases) {
        const TDateTime local = UtcToLocal(c.utc);
        EXPECT_EQ(Iso(local), c.local) << zone << ": " << c.what;
        EXPECT_NEAR(LocalToUtc(local), c.utc, kOneMs / 10) << zone << ": " << c.what;
    }
}

// In 2040 the last Sundays of March and October are the 25th and the 28th, with switches at 01:00
// UTC. In 2100, 22:00 UTC on 30 June at +2 is midnight on 1 July.
const std::vector<ZoneCase> kBerlinAnyYear = {
    {"winter 2024", EncodeDateTime(2024, 1, 15, 10), "2024-01-15 11:00:00.000"},
    {"summer 2024", EncodeDateTime(2024, 7, 1, 8), "2024-07-01 10:00:00.000"},
    {"winter 2040", EncodeDateTime(2040, 1, 15, 10), "2040-01-15 11:00:00.000"},
    {"summer 2040", EncodeDateTime(2040, 7, 1, 10), "2040-07-01 12:00:00.000"},
    // 2040: summer time from 25 March 01:00 UTC to 28 October 01:00 UTC.
    {"just before summer time 2040", EncodeDateTime(2040, 3, 25, 0, 59), "2040-03-25 01:59:00.000"},
    {"summer time 2040 begins", EncodeDateTime(2040, 3, 25, 1), "2040-03-25 03:00:00.000"},
    {"summer time before the repeated hour 2040", EncodeDateTime(2040, 10, 27, 23, 30), "2040-10-28 01:30:00.000"},
    {"winter time 2040 again", EncodeDateTime(2040, 10, 28, 1, 30), "2040-10-28 02:30:00.000"},
    {"summer 2100", EncodeDateTime(2100, 6, 30, 22), "2100-07-01 00:00:00.000"},
};

}  // namespace

// Years far past any listed change must still get summer time from the system's zone files. Sydney
// is +11 in January and +10 in July.
TEST(DateTimeZone, SummerTimeInAnyYearFromTheSystemZoneFiles) {
    ExpectConversions("Europe/Berlin", kBerlinAnyYear);
    ExpectConversions("America/New_York", {
        {"summer 2050", EncodeDateTime(2050, 7, 1, 12), "2050-07-01 08:00:00.000"},
        {"winter 2050", EncodeDateTime(2050, 12, 1, 12), "2050-12-01 07:00:00.000"},
    });
    ExpectConversions("Australia/Sydney", {
        {"southern summer 2045", EncodeDateTime(2045, 1, 10), "2045-01-10 11:00:00.000"},
        {"southern winter 2045", EncodeDateTime(2045, 7, 10), "2045-07-10 10:00:00.000"},
    });
}

// The 2040 switch days behave as in 2024: the skipped 02:30 throws or shifts to 01:30 UTC, and the
// repeated 02:30 takes standard time.
TEST(DateTimeZone, SkippedAndRepeatedHoursInLaterYears) {
    ScopedTz tz("Europe/Berlin");
    EXPECT_THROW(LocalToUtc(EncodeDateTime(2040, 3, 25, 2, 30)), InvalidLocalTimeError);
    EXPECT_EQ(Iso(LocalToUtc(EncodeDateTime(2040, 3, 25, 2, 30), NonexistentLocalTime::ShiftForward)),
              "2040-03-25 01:30:00.000");
    EXPECT_EQ(Iso(LocalToUtc(EncodeDateTime(2040, 10, 28, 2, 30))), "2040-10-28 01:30:00.000") << "standard time";
}

// Slim and fat builds of the same source must give identical times, so rule-footer offsets and
// listed transitions have to agree. Each pass compiles into a fresh folder that is removed when
// the pass ends.
TEST(DateTimeZone, SlimAndFatZoneFilesGiveTheSameTimes) {
    for (const char* bloat : {"slim", "fat"}) {
        SCOPED_TRACE(bloat);
        CompiledZones zones;
        ASSERT_TRUE(zones.Compile(std::string(kEuropeanSource) + kSouthernSource, bloat));
        ExpectConversions(zones.PathOf("Test/Berlin"), kBerlinAnyYear);
        ExpectConversions(zones.PathOf("Test/Sydney"), {
            {"southern summer", EncodeDateTime(2024, 1, 10), "2024-01-10 11:00:00.000"},
            {"southern winter", EncodeDateTime(2024, 7, 10), "2024-07-10 10:00:00.000"},
            {"southern summer 2045", EncodeDateTime(2045, 12, 10), "2045-12-10 11:00:00.000"},
        });
        // tz is declared after zones, so TZ is restored before the zone folder is deleted. A path
        // outside the zoneinfo folder is reported unchanged as the zone name.
        ScopedTz tz(zones.PathOf("Test/Berlin").c_str());
        EXPECT_EQ(LocalZoneName(), zones.PathOf("Test/Berlin")) << "a zone file outside the zone folder";
        EXPECT_THROW(LocalToUtc(EncodeDateTime(2024, 3, 31, 2, 30)), InvalidLocalTimeError);
    }
}
