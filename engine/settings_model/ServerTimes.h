// Server time texts: how the server's dates, date-times and times of day are
// read into date-time values (the setters of the member, visit, mail and card
// records live in ServerTimes.cpp), and the one UTC text form in which the
// system writes every time it stamps.
#pragma once

#include <string>
#include <string_view>

#include "platform/datetime/DateTime.h"

class webVisit;

// The output form of every stamped time: "yyyy'-'mm'-'dd'T'hh':'nn':'ss'.'zzz'Z'"
// (24 characters, always UTC, e.g. 2024-03-05T07:08:09.012Z).
inline constexpr const char* kUtcTimeFormat = "yyyy'-'mm'-'dd'T'hh':'nn':'ss'.'zzz'Z'";

// The output form of the instant that a local date-time value names. A local
// time in the repeated hour (daylight saving ends) is taken as standard
// time; one inside the skipped hour throws InvalidLocalTimeError.
std::wstring UtcTimeText(TDateTime local);
// The output form of the present moment, taken from the UTC clock directly
// (no round trip through local time, so a stamp made in the repeated hour is
// right). Every stamp of "now" uses this.
std::wstring UtcNowText();

// Reading settings of one call: the user locale with date separator '-',
// short date form "yyyy-MM-dd", and the given decimal and time separators
// (0 keeps the locale's).
FormatSettings ServerReadingSettings(char decimal_separator = 0, char time_separator = 0);

// A date with an optional time of day (ISO 8601 forms such as
// "2024-03-05T10:00:00.5Z" or "+01:00" too; see StrToDateTime). Throws
// DateTimeConvertError.
TDateTime ReadServerDateTime(std::wstring_view text, const FormatSettings& settings);
// A time of day "hh:mm:ss" (optionally a fraction) as the fraction of a day.
// Throws DateTimeConvertError.
TDateTime ReadServerTimeOfDay(std::wstring_view text, const FormatSettings& settings);

// The instant of a visit's login, as a UTC value. Read again from the text
// the server gave while that text still names the visit's local login time
// (exact in the repeated hour, where the local value names two instants);
// otherwise from the local value, a repeated-hour time taken as standard
// time and a skipped-hour one shifted forward.
TDateTime VisitLoginUtc(const webVisit& visit);

// "null" (exactly, lower case) or an empty text: the server gave no time.
bool IsNoTimeText(std::wstring_view text);
