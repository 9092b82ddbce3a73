// Date-time values: calendar parts, VCL-style formatting and reading, local
// zone conversions from the zone files (ZoneRules), and the replaceable UTC clock.
#include "platform/datetime/DateTime.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <date/date.h>

#include "platform/datetime/ZoneRules.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

using Milliseconds = std::chrono::milliseconds;
using LocalMs = date::local_time<Milliseconds>;
using SysMs = date::sys_time<Milliseconds>;

// Exact integer milliseconds keep the sums in EncodeDateTime and StrToTime free of rounding.
constexpr long long kMsPerDay = 86'400'000;
constexpr long long kMsPerHour = 3'600'000;
constexpr long long kMsPerMinute = 60'000;
// EncodeDateTime accepts only years in this range.
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

// Day 0 of TDateTime.
constexpr date::sys_days kEpoch = date::sys_days{date::year{1899} / 12 / 30};
// Whole seconds (rounded down) of a time in milliseconds since 1970-01-01.
long long WholeSeconds(Milliseconds since_unix) { return std::chrono::floor<std::chrono::seconds>(since_unix).count(); }

// TDateTime keeps the time of day as a positive fraction even before day 0;
// "linear" days count straight through.
double ToLinear(TDateTime value) {
    // A negative TDateTime holds the days before day 0 as its integer part and the time of day as
    // a positive fraction. For example, -1.25 is 06:00 on the day before day 0, and the linear
    // value is -1 - (-0.25) = -0.75.
    if (value >= 0) return value;
    const double whole = std::trunc(value);
    return whole - (value - whole);
}

TDateTime FromLinear(double linear) {
    // This is the inverse of ToLinear. For example, -0.75 gives floor -1 and fraction 0.25, hence
    // -1.25 again.
    if (linear >= 0) return linear;
    const double whole = std::floor(linear);
    const double fraction = linear - whole;
    return whole - fraction;
}

// Milliseconds since day 0, rounded.
long long ToMs(TDateTime value) { return std::llround(ToLinear(value) * static_cast<double>(kMsPerDay)); }

// Inverse of ToMs, through the linear scale, so negative counts come back in TDateTime's form.
TDateTime FromMs(long long ms) { return FromLinear(static_cast<double>(ms) / static_cast<double>(kMsPerDay)); }

LocalMs ToLocalTime(TDateTime value) {
    // Counts from day 0 with no zone applied. ToSysTime reads the same count as UTC.
    return LocalMs{std::chrono::duration_cast<Milliseconds>(kEpoch.time_since_epoch()) + Milliseconds{ToMs(value)}};
}

SysMs ToSysTime(TDateTime value) { return SysMs{ToLocalTime(value).time_since_epoch()}; }

TDateTime FromMsSinceUnixEpoch(Milliseconds since_unix) {
    // Shifts a count from 1970 to one from day 0. Day 0 lies before 1970, so epoch_ms is negative.
    const auto epoch_ms = std::chrono::duration_cast<Milliseconds>(kEpoch.time_since_epoch());
    return FromMs((since_unix - epoch_ms).count());
}

bool IsValidTime(int hour, int minute, int second, int millisecond) {
    // Seconds stop at 59, so a leap second is not accepted.
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 && millisecond >= 0 &&
           millisecond < 1000;
}

// ------------------------------------------------------------- zone lookup

// Where zone names are looked up.
constexpr const char* kZoneFolder = "/usr/share/zoneinfo/";
// Used to cut a path down to a zone name wherever its zoneinfo folder sits.
constexpr std::string_view kZoneFolderMark = "zoneinfo/";
constexpr const char* kSystemZoneFile = "/etc/localtime";
constexpr const char* kSystemZoneNameFile = "/etc/timezone";
// Distinct TZ values remembered (a process normally sees one).
constexpr std::size_t kMaxCachedZones = 32;

// Shared as a pointer to const, so a caller keeps using a zone after the cache has been cleared.
struct LocalZoneInfo {
    std::string name;
    zone_rules::ZoneRules rules;
};
using SharedZone = std::shared_ptr<const LocalZoneInfo>;

SharedZone MakeZone(std::string name, zone_rules::ZoneRules rules) {
    return std::make_shared<const LocalZoneInfo>(LocalZoneInfo{std::move(name), std::move(rules)});
}

SharedZone UtcZone() { return MakeZone("UTC", zone_rules::ZoneRules::Utc()); }

// The name a zone file goes by: its path below a zoneinfo folder, else the path.
std::string NameOfZonePath(const std::string& path) {
    // Uses the first occurrence of the mark. For example, "/usr/share/zoneinfo/Europe/Paris" gives
    // "Europe/Paris".
    const auto folder = path.find(kZoneFolderMark);
    return folder == std::string::npos ? path : path.substr(folder + kZoneFolderMark.size());
}

// A TZ value: a zone name below the zone folder, or the absolute path of a
// zone file. None when no such zone file can be read.
SharedZone ZoneOfTz(std::string tz) {
    // A leading ':' is dropped, so "TZ=:" also ends as UTC.
    if (!tz.empty() && tz.front() == ':') tz.erase(0, 1);
    if (tz.empty()) return UtcZone();  // POSIX: an empty TZ is UTC
    std::string path;
    if (tz.front() == '/') {
        path = tz;
    } else if (tz.find("..") == std::string::npos) {
        path = kZoneFolder + tz;
    } else {
        return nullptr;
    }
    auto rules = zone_rules::ZoneRules::ReadFile(path);
    // "UTC" still gives UTC without a readable zone file. Every other unreadable name gives none,
    // and LocalZone then falls back to the system zone.
    if (!rules) return tz == "UTC" ? UtcZone() : nullptr;
    return MakeZone(tz.front() == '/' ? NameOfZonePath(tz) : tz, std::move(*rules));
}

// The system's zone: /etc/localtime, named by its link into the zone folder
// or by /etc/timezone; UTC when there is none.
SharedZone SystemZone() {
    // Without a readable /etc/localtime the system zone is UTC.
    auto rules = zone_rules::ZoneRules::ReadFile(kSystemZoneFile);
    if (!rules) return UtcZone();
    std::error_code error;
    // When /etc/localtime is a link, its target names the zone, for example
    // "../usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin". Otherwise the first line of
    // /etc/timezone is used, trimmed.
    const auto target = std::filesystem::read_symlink(kSystemZoneFile, error);
    std::string name;
    if (!error) {
        name = NameOfZonePath(target.string());
    } else if (std::ifstream named(kSystemZoneNameFile); named && std::getline(named, name)) {
        name = std::string(TrimBlanks(name));
    }
    if (name.empty()) name = "localtime";
    return MakeZone(std::move(name), std::move(*rules));
}

// The zone TZ names (read once per distinct TZ value), else the system zone.
SharedZone LocalZone() {
    static std::mutex lock;
    static std::map<std::string, SharedZone> zones;
    // TZ is read on every call, so a change to it is seen by the next conversion.
    const char* tz = std::getenv("TZ");
    // No TZ and every TZ value have keys of their own.
    const std::string key = tz ? std::string("=") + tz : std::string();
    {
        std::scoped_lock guard(lock);
        // The lock is released while zone files are read. Two threads may then build the same key
        // at once; emplace keeps the first entry, while each thread returns the zone it built.
        if (const auto found = zones.find(key); found != zones.end()) return found->second;
    }
    SharedZone zone = tz ? ZoneOfTz(tz) : SystemZone();
    if (!zone) {
        // Warns only once per process, whichever TZ values fail later.
        static std::once_flag warned;
        std::call_once(warned, [&] { LogWarning(std::string("TZ \"") + tz + "\" names no known zone; using the system zone"); });
        zone = SystemZone();
    }
    std::scoped_lock guard(lock);
    // A full cache is cleared entirely instead of dropping one entry. Zones still held elsewhere
    // survive through their shared pointers.
    if (zones.size() >= kMaxCachedZones) zones.clear();
    zones.emplace(key, zone);
    return zone;
}

// ------------------------------------------------------------ text reading

// A small cursor over the text being read.
class Reader {
public:
    explicit Reader(std::wstring_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    wchar_t Peek() const { return AtEnd() ? L'\0' : text_[pos_]; }
    bool Accept(wchar_t c) {
        if (AtEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool AcceptBlanks() {
        const std::size_t start = pos_;
        while (!AtEnd() && (text_[pos_] == L' ' || text_[pos_] == L'\t')) ++pos_;
        return pos_ > start;
    }
    // Reads min_digits..max_digits decimal digits.
    std::optional<int> Number(int min_digits, int max_digits) {
        int value = 0;
        int count = 0;
        while (!AtEnd() && count < max_digits && text_[pos_] >= L'0' && text_[pos_] <= L'9') {
            value = value * 10 + (text_[pos_] - L'0');
            ++pos_;
            ++count;
        }
        if (count < min_digits) return std::nullopt;
        // More digits than allowed: the field is malformed.
        if (!AtEnd() && text_[pos_] >= L'0' && text_[pos_] <= L'9') return std::nullopt;
        return value;
    }
    // Exactly `count` digits, whatever follows.
    std::optional<int> Digits(int count) {
        int value = 0;
        for (int k = 0; k < count; ++k) {
            if (AtEnd() || text_[pos_] < L'0' || text_[pos_] > L'9') return std::nullopt;
            value = value * 10 + (text_[pos_] - L'0');
            ++pos_;
        }
        return value;
    }
    // Digits of a fraction of a second, read to the millisecond (cut).
    std::optional<int> FractionMs() {
        int ms = 0;
        int count = 0;
        while (!AtEnd() && text_[pos_] >= L'0' && text_[pos_] <= L'9') {
            if (count < 3) ms = ms * 10 + (text_[pos_] - L'0');
            ++pos_;
            ++count;
        }
        if (count == 0) return std::nullopt;
        for (int i = count; i < 3; ++i) ms *= 10;
        return ms;
    }

private:
    std::wstring_view text_;
    std::size_t pos_ = 0;
};

// Characters that are not printable ASCII show as '?'. It always throws, so no caller continues
// after it.
[[noreturn]] void Unreadable(std::wstring_view text, const char* what) {
    std::string narrow;
    for (wchar_t c : text) narrow += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    throw DateTimeConvertError("'" + narrow + "' is not a valid " + what);
}

std::wstring_view TrimText(std::wstring_view text) {
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
    return text;
}

enum class DateOrder { YMD, DMY, MDY };

// Only the first appearance of each of y, m and d counts, ignoring case. For example, "dd/mm/yyyy"
// gives DMY and "m/d/yy" gives MDY. Anything else, including a format without these letters, gives
// YMD.
DateOrder OrderOf(const std::string& short_date_format) {
    std::string letters;
    for (char c : short_date_format) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((lower == 'y' || lower == 'm' || lower == 'd') && letters.find(lower) == std::string::npos) {
            letters += lower;
        }
    }
    if (letters.rfind("d", 0) == 0) return DateOrder::DMY;
    if (letters.rfind("m", 0) == 0) return DateOrder::MDY;
    return DateOrder::YMD;
}

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

std::optional<TimeOfDay> ReadTime(Reader& in, const FormatSettings& settings) {
    // The separators are chars. Going through unsigned char keeps a byte above 127 from turning
    // into a negative wide character.
    const wchar_t time_sep = static_cast<unsigned char>(settings.TimeSeparator);
    const wchar_t decimal_sep = static_cast<unsigned char>(settings.DecimalSeparator);
    TimeOfDay t;
    auto hour = in.Number(1, 2);
    // Hour and minute are required, while seconds and their fraction are optional. For example,
    // "9:05" gives 9, 5, 0, 0, and "24:00" fails the range check.
    if (!hour || !in.Accept(time_sep)) return std::nullopt;
    auto minute = in.Number(1, 2);
    if (!minute) return std::nullopt;
    t.hour = *hour;
    t.minute = *minute;
    if (in.Accept(time_sep)) {
        auto second = in.Number(1, 2);
        if (!second) return std::nullopt;
        t.second = *second;
        // A '.' is accepted as the decimal separator as well as the configured one.
        if (in.Accept(decimal_sep) || in.Accept(L'.')) {
            auto ms = in.FractionMs();
            if (!ms) return std::nullopt;
            t.millisecond = *ms;
        }
    }
    if (!IsValidTime(t.hour, t.minute, t.second, t.millisecond)) return std::nullopt;
    return t;
}

// 'Z' or +hh[:mm] / +hhmm / -...; returns the offset east of UTC in minutes.
std::optional<int> ReadZone(Reader& in) {
    if (in.Accept(L'Z') || in.Accept(L'z')) return 0;
    int sign = 0;
    if (in.Accept(L'+')) sign = 1;
    else if (in.Accept(L'-')) sign = -1;
    else return std::nullopt;
    // The hours take exactly two digits. Minutes must follow whenever anything is left, with an
    // optional colon. For example, "+0530" and "+05:30" give 330, "-08" gives -480, and "+5"
    // fails.
    auto hours = in.Digits(2);
    if (!hours || *hours > 23) return std::nullopt;
    int minutes = 0;
    if (!in.AtEnd()) {
        in.Accept(L':');
        auto mm = in.Digits(2);
        if (!mm || *mm > 59) return std::nullopt;
        minutes = *mm;
    }
    return sign * (*hours * 60 + minutes);
}

// ---------------------------------------------------------------- clock

std::mutex& ClockMutex() {
    // Function-local statics are built on first use, before any caller can take the lock.
    static std::mutex m;
    return m;
}

UtcClock& ClockSource() {
    // An empty clock means the system clock.
    static UtcClock clock;
    return clock;
}

}  // namespace

// Returns the defaults of FormatSettings; no locale is read here.
FormatSettings UserLocaleFormatSettings() { return FormatSettings{}; }

// ------------------------------------------------------------ calendar parts

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // The raw values are checked before the casts matter, so a negative month is caught even
    // though its unsigned cast wraps. ok() rejects days beyond a month's end, such as the 30th of
    // February.
    if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > 31 || !ymd.ok() ||
        !IsValidTime(hour, minute, second, millisecond)) {
        throw DateTimeConvertError("invalid date-time parts");
    }
    // Years before day 0 give negative days, which FromMs maps to TDateTime's negative form. For
    // example, 1900-01-01 12:00 gives 2 days + 43,200,000 ms, which is 2.5.
    const long long days = (date::sys_days{ymd} - kEpoch).count();
    const long long ms = days * kMsPerDay + hour * kMsPerHour + minute * kMsPerMinute + second * 1000LL + millisecond;
    return FromMs(ms);
}

DateTimeParts DecodeDateTime(TDateTime value) {
    const long long ms = ToMs(value);
    const auto point = date::sys_time<Milliseconds>{std::chrono::duration_cast<Milliseconds>(kEpoch.time_since_epoch()) +
                                                   Milliseconds{ms}};
    // Flooring to whole days keeps the time of day positive before day 0. For example, -1.25 gives
    // -64,800,000 ms, one day back, and a remainder of 06:00.
    const auto days = date::floor<date::days>(point);
    const date::year_month_day ymd{days};
    const date::hh_mm_ss<Milliseconds> hms{point - days};
    DateTimeParts parts;
    parts.year = static_cast<int>(ymd.year());
    parts.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    parts.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    parts.hour = static_cast<int>(hms.hours().count());
    parts.minute = static_cast<int>(hms.minutes().count());
    parts.second = static_cast<int>(hms.seconds().count());
    parts.millisecond = static_cast<int>(hms.subseconds().count());
    return parts;
}

int YearOf(TDateTime value) { return DecodeDateTime(value).year; }

// ---------------------------------------------------------------- formatting

std::string FormatDateTime(std::string_view format, TDateTime value, const FormatSettings& settings) {
    const DateTimeParts p = DecodeDateTime(value);
    auto padded = [](int number, int width) {
        std::string text = std::to_string(number);
        if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), '0');
        return text;
    };
    std::string out;
    // Neither ':' nor '/' nor any other literal resets this, so the "mm" of "hh:mm" gives minutes
    // while the "mm" of "dd/mm" gives the month.
    bool after_hour = false;  // "m" right after "h" means minutes
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Letters are grouped into runs regardless of case. A quote's run is ignored, as the quote
        // is handled first.
        std::size_t run = 1;
        while (i + run < format.size() &&
               std::tolower(static_cast<unsigned char>(format[i + run])) == static_cast<unsigned char>(lower)) {
            ++run;
        }
        if (c == '\'' || c == '"') {
            const auto close = format.find(c, i + 1);
            // An unclosed quote copies the rest of the format.
            const auto end = close == std::string_view::npos ? format.size() : close;
            out.append(format.substr(i + 1, end - i - 1));
            i = close == std::string_view::npos ? format.size() : close + 1;
            continue;
        }
        switch (lower) {
        case 'y':
            // One or two y give the year modulo 100 in two digits. Three or more give four digits,
            // padded with zeros, so year 5 gives "0005".
            out += run <= 2 ? padded(p.year % 100, 2) : padded(p.year, 4);
            after_hour = false;
            break;
        case 'm':
            if (after_hour) {
                out += run >= 2 ? padded(p.minute, 2) : std::to_string(p.minute);
            } else {
                out += run >= 2 ? padded(p.month, 2) : std::to_string(p.month);
            }
            after_hour = false;
            break;
        case 'd':
            out += run >= 2 ? padded(p.day, 2) : std::to_string(p.day);
            after_hour = false;
            break;
        case 'h':
            out += run >= 2 ? padded(p.hour, 2) : std::to_string(p.hour);
            after_hour = true;
            break;
        case 'n':
            out += run >= 2 ? padded(p.minute, 2) : std::to_string(p.minute);
            after_hour = false;
            break;
        case 's':
            out += run >= 2 ? padded(p.second, 2) : std::to_string(p.second);
            after_hour = false;
            break;
        case 'z':
            // Fewer than three z give the milliseconds unpadded.
            out += run >= 3 ? padded(p.millisecond, 3) : std::to_string(p.millisecond);
            after_hour = false;
            break;
        case '/':
            // Each '/' becomes the date separator, and each ':' below becomes the time separator.
            out.append(run, settings.DateSeparator);
            break;
        case ':':
            out.append(run, settings.TimeSeparator);
            break;
        default:
            // Every other character, letters included, is copied as it stands.
            out.append(format.substr(i, run));
            break;
        }
        i += run;
    }
    return out;
}

std::string DateTimeToStr(TDateTime value, const FormatSettings& settings) {
    std::string text = FormatDateTime(settings.ShortDateFormat, value, settings);
    const DateTimeParts p = DecodeDateTime(value);
    // The time is added only when it is not midnight to the second; milliseconds alone do not
    // count.
    if (p.hour != 0 || p.minute != 0 || p.second != 0) {
        text += ' ';
        text += FormatDateTime(settings.LongTimeFormat, value, settings);
    }
    return text;
}

// ------------------------------------------------------------------ reading

TDateTime StrToDateTime(std::wstring_view text, const FormatSettings& settings) {
    const std::wstring_view trimmed = TrimText(text);
    Reader in(trimmed);
    const wchar_t date_sep = static_cast<unsigned char>(settings.DateSeparator);
    int fields[3] = {0, 0, 0};
    const DateOrder order = OrderOf(settings.ShortDateFormat);
    // The year is the first field only for YMD and the last one otherwise. It must have exactly
    // four digits, while day and month take one or two.
    const int year_index = order == DateOrder::YMD ? 0 : 2;
    for (int k = 0; k < 3; ++k) {
        if (k > 0 && !in.Accept(date_sep)) Unreadable(text, "date");
        const bool is_year = k == year_index;
        auto number = is_year ? in.Number(4, 4) : in.Number(1, 2);
        if (!number) Unreadable(text, "date");
        fields[k] = *number;
    }
    int year = 0, month = 0, day = 0;
    switch (order) {
    case DateOrder::YMD: year = fields[0], month = fields[1], day = fields[2]; break;
    case DateOrder::DMY: day = fields[0], month = fields[1], year = fields[2]; break;
    case DateOrder::MDY: month = fields[0], day = fields[1], year = fields[2]; break;
    }
    TimeOfDay t;
    std::optional<int> zone_minutes;
    // After the date, blanks or a 'T' must come, then a time. A zone may follow, and anything
    // after it makes the text unreadable.
    if (!in.AtEnd()) {
        const bool blanks = in.AcceptBlanks();
        if (!blanks && !in.Accept(L'T')) Unreadable(text, "date and time");
        auto time = ReadTime(in, settings);
        if (!time) Unreadable(text, "date and time");
        t = *time;
        if (!in.AtEnd()) {
            zone_minutes = ReadZone(in);
            if (!zone_minutes || !in.AtEnd()) Unreadable(text, "date and time");
        }
    }
    TDateTime value;
    try {
        value = EncodeDateTime(year, month, day, t.hour, t.minute, t.second, t.millisecond);
    } catch (const DateTimeConvertError&) {
        Unreadable(text, "date");
    }
    // A zone offset makes the result UTC. For example, "+02:00" is 120 minutes, and 7,200,000 ms
    // are subtracted. Without a zone, the value is returned as written.
    if (zone_minutes && *zone_minutes != 0) value = FromMs(ToMs(value) - *zone_minutes * kMsPerMinute);
    return value;
}

TDateTime StrToTime(std::wstring_view text, const FormatSettings& settings) {
    Reader in(TrimText(text));
    auto time = ReadTime(in, settings);
    if (!time || !in.AtEnd()) Unreadable(text, "time");
    const long long ms = time->hour * kMsPerHour + time->minute * kMsPerMinute + time->second * 1000LL + time->millisecond;
    // Gives only a fraction of a day, on day 0. For example, "6:00" gives 0.25.
    return static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

// -------------------------------------------------------------------- zones

std::string LocalZoneName() { return LocalZone()->name; }

TDateTime LocalToUtc(TDateTime local, NonexistentLocalTime nonexistent) {
    const SharedZone zone = LocalZone();
    zone_rules::ZoneOffset before;
    // The wall time is passed in whole seconds, rounded down. The offsets found for it decide the
    // case below, and `before` receives the offset in force before a change.
    const auto offsets = zone->rules.OffsetsOfWallTime(WholeSeconds(ToLocalTime(local).time_since_epoch()), before);
    zone_rules::ZoneOffset offset;
    if (offsets.size() == 1) {
        offset = offsets[0];
    } else if (offsets.size() == 2) {
        // The repeated hour: standard time (the side without daylight saving).
        offset = (!offsets[0].daylight && offsets[1].daylight) ? offsets[0] : offsets[1];
    } else {
        // No offset found means a local time skipped by a change.
        if (nonexistent == NonexistentLocalTime::Raise) {
            throw InvalidLocalTimeError(FormatDateTime("yyyy'-'mm'-'dd' 'hh':'nn':'ss", local) +
                                        " does not exist in the zone " + zone->name);
        }
        // For example, with +1 h before and +2 h after the change, a skipped 02:30 is taken at +1
        // h and gives 01:30 UTC.
        offset = before;  // the offset before the change
    }
    // utc_offset is in seconds east of UTC, so it is subtracted to get UTC.
    return FromMs(ToMs(local) - offset.utc_offset * 1000LL);
}

TDateTime UtcToLocal(TDateTime utc) {
    // A UTC instant always has exactly one offset, which is added.
    const auto offset = LocalZone()->rules.OffsetAt(WholeSeconds(ToSysTime(utc).time_since_epoch()));
    return FromMs(ToMs(utc) + offset.utc_offset * 1000LL);
}

// ---------------------------------------------------------------------- now

UtcClock SetUtcClock(UtcClock clock) {
    std::scoped_lock lock(ClockMutex());
    // Returns the previous clock, so a caller can put it back.
    UtcClock old = std::move(ClockSource());
    ClockSource() = std::move(clock);
    return old;
}

std::chrono::system_clock::time_point UtcNowPoint() {
    UtcClock clock;
    {
        std::scoped_lock lock(ClockMutex());
        // The clock is copied under the lock and called after releasing it. A slow clock, or one
        // that calls SetUtcClock, thus never runs while the lock is held.
        clock = ClockSource();
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

TDateTime TimePointToDateTime(std::chrono::system_clock::time_point point) {
    // Rounds down to the millisecond, also before 1970.
    return FromMsSinceUnixEpoch(date::floor<Milliseconds>(point.time_since_epoch()));
}

std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime value) {
    // The value is read as UTC, with no zone applied.
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ToSysTime(value).time_since_epoch())};
}

TDateTime NowUtc() { return TimePointToDateTime(UtcNowPoint()); }

// The local wall time now, in whatever zone TZ or the system names at this moment.
TDateTime Now() { return UtcToLocal(NowUtc()); }
