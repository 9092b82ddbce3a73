// Date-time values as the engine keeps them: days since 1899-12-30 00:00 as a
// double, the time of day as the fraction, 0 meaning "none". Before
// 1899-12-30 the value keeps the old convention: the whole part counts days
// back and the fraction still counts the time of day forward (-1.25 is
// 1899-12-29 06:00).
//
// This file gives the formatting and reading rules the engine uses, the local
// time zone's conversions (from the zone's compiled file, its transitions and
// then its rule footer, so any year is right with fat or slim files; TZ names
// the zone when set), and "now" with a clock tests can replace.
//
// The "user locale" of the engine is fixed (UserLocaleFormatSettings): ISO
// order and separators, so a text written on one machine reads the same on
// any other, whatever LANG says.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

using TDateTime = double;

// A text that is no date-time of the expected form, or date parts out of range.
class DateTimeConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A local time that does not exist in the local zone (inside the hour skipped
// when daylight saving starts).
class InvalidLocalTimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Per-call format settings (a local copy; nothing process-wide is read or
// changed).
struct FormatSettings {
    char DateSeparator = '-';
    char TimeSeparator = ':';
    char DecimalSeparator = '.';
    // Fixes the order of year, month and day when reading, and the date form
    // when writing ("/" in a format stands for DateSeparator).
    std::string ShortDateFormat = "yyyy/mm/dd";
    // Time form of DateTimeToStr (":" stands for TimeSeparator).
    std::string LongTimeFormat = "hh:nn:ss";
};

// The engine's user locale: date separator '-', time separator ':', decimal
// separator '.', dates yyyy-mm-dd, times hh:nn:ss.
FormatSettings UserLocaleFormatSettings();

// ------------------------------------------------------- calendar parts --

struct DateTimeParts {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Throws DateTimeConvertError for parts out of range (month 13, 30 February,
// hour 24, year outside 1..9999).
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);
// Parts of a value, rounded to the millisecond.
DateTimeParts DecodeDateTime(TDateTime value);
int YearOf(TDateTime value);

// ----------------------------------------------------------- formatting --

// Formats with the VCL specifiers the engine uses: yyyy yy, mm m (month; the
// minute right after an hour specifier), dd d, hh h, nn n, ss s, zzz z;
// '...' and "..." are literals; '/' and ':' are the settings' separators;
// every other character is copied.
// Example: FormatDateTime("yyyy'-'mm'-'dd'T'hh':'nn':'ss'.'zzz'Z'", v)
// gives "2024-03-05T07:08:09.012Z".
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const FormatSettings& settings = UserLocaleFormatSettings());

// The default text form of a date-time: the short date, then a blank and the
// long time unless the time is exactly midnight ("2024-12-31 01:00:00",
// "2024-12-31").
std::string DateTimeToStr(TDateTime value, const FormatSettings& settings = UserLocaleFormatSettings());

// -------------------------------------------------------------- reading --

// Reads a date with an optional time of day:
//   date: three numbers separated by DateSeparator, in the order of
//         ShortDateFormat; the year has four digits, month and day one or two;
//   then, optionally, blanks or a 'T', and a time: hours and minutes (one or
//         two digits), optionally seconds, optionally a fraction of a second
//         after DecimalSeparator or '.' (read to the millisecond), separated
//         by TimeSeparator;
//   after a time, optionally a zone: 'Z' or +hh:mm, +hhmm, +hh (or '-').
// Blanks around the text are ignored; anything else left over is an error.
// Without a zone the value is the time as written; with one it is the UTC
// time of the instant named ("2024-03-05T10:00:00+01:00" reads as 09:00).
// Throws DateTimeConvertError on any text it cannot read.
TDateTime StrToDateTime(std::wstring_view text, const FormatSettings& settings);
// Reads a time of day (the same time form, no date, no zone) as the fraction
// alone (07:30:00 gives 0.3125). Throws DateTimeConvertError.
TDateTime StrToTime(std::wstring_view text, const FormatSettings& settings);

// -------------------------------------------------------------- zones ---

// The local zone's name: TZ when it names a zone file (a leading ':' is
// accepted): a name below /usr/share/zoneinfo, or the absolute path of a zone
// file anywhere (named by its path below a "zoneinfo" folder, else by the
// whole path); else the system zone (/etc/localtime), else "UTC".
std::string LocalZoneName();

// What LocalToUtc does with a local time that does not exist.
enum class NonexistentLocalTime {
    Raise,         // throw InvalidLocalTimeError
    ShiftForward,  // read it with the offset in force before the change:
                   // 02:30 on a 02:00->03:00 night is the instant of 03:30
};

// Local wall time to UTC with the rules in force at that instant. A local
// time in the repeated hour (daylight saving ends) is taken as standard time.
TDateTime LocalToUtc(TDateTime local, NonexistentLocalTime nonexistent = NonexistentLocalTime::Raise);
// UTC to local wall time.
TDateTime UtcToLocal(TDateTime utc);

// ---------------------------------------------------------------- now ---

using UtcClock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the UTC clock (tests); an empty function restores the system clock.
// Returns the previous one.
UtcClock SetUtcClock(UtcClock clock);
std::chrono::system_clock::time_point UtcNowPoint();
// Now as a UTC date-time value.
TDateTime NowUtc();
// Now as a local date-time value.
TDateTime Now();

// Conversions between an instant and a UTC date-time value (to the millisecond).
TDateTime TimePointToDateTime(std::chrono::system_clock::time_point point);
std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime value);
