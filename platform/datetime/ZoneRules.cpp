// Compiled zone files (TZif, RFC 8536) and the POSIX TZ rule of their footer.
#include "platform/datetime/ZoneRules.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <date/date.h>

namespace zone_rules {

namespace {

// Seconds per minute, hour and day; the day length takes 64 bits because day counts are multiplied
// by it.
constexpr std::int32_t kSecondsPerMinute = 60;
constexpr std::int32_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerDay = 86'400;
// A POSIX rule's daylight offset when it names none: one hour ahead.
constexpr std::int32_t kDefaultDaylightShift = kSecondsPerHour;
// Largest hour a rule's change time may name (RFC 8536 allows -167..167).
constexpr int kMaxRuleHours = 167;
// Largest hour of a zone offset.
constexpr int kMaxOffsetHours = 24;
// A zone file is a few kilobytes; anything far larger is not one.
constexpr std::streamsize kMaxFileBytes = 1 << 20;

// The TZif header is 44 bytes, and its six 32-bit big-endian counts start at byte 20. Each type
// record is 6 bytes: a 4-byte UTC offset, then a daylight flag byte (the sixth byte is not read
// here).
constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kCountsAt = 20;
constexpr std::size_t kTypeRecordBytes = 6;

// Flooring to whole days keeps negative instants in the right year: -1 second is 1969-12-31, so
// 1969, where truncation would give 1970.
int YearOfInstant(UnixSeconds instant) {
    const date::sys_days day = date::floor<date::days>(date::sys_seconds{std::chrono::seconds{instant}});
    return static_cast<int>(date::year_month_day{day}.year());
}

// The day count is widened to UnixSeconds before the multiplication, so the product is formed in
// 64 bits.
UnixSeconds DayStart(date::sys_days day) { return static_cast<UnixSeconds>(day.time_since_epoch().count()) * kSecondsPerDay; }

// ---------------------------------------------------------- text reading

bool TakeChar(std::string_view& text, char c) {
    // Consumes only on a match; on a mismatch the text is left untouched, so callers can probe for
    // optional characters.
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// Reads at most max_digits digits and stops at the first non-digit: "123a" with max_digits 2 gives
// 12 and leaves "3a". With no digit it returns nullopt and consumes nothing.
std::optional<int> TakeNumber(std::string_view& text, int max_digits) {
    int value = 0;
    int digits = 0;
    while (!text.empty() && digits < max_digits && text.front() >= '0' && text.front() <= '9') {
        value = value * 10 + (text.front() - '0');
        text.remove_prefix(1);
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

// [+|-]hh[:mm[:ss]] as seconds.
std::optional<std::int32_t> TakeClock(std::string_view& text, int max_hours) {
    // A '-' makes the result negative and a '+' is skipped. Hours are checked against max_hours;
    // minutes and seconds must be 0..59. Example: "-2:30" gives -9000.
    int sign = 1;
    if (TakeChar(text, '-')) {
        sign = -1;
    } else {
        TakeChar(text, '+');
    }
    // Three digits leave room for rule hours up to 167.
    const auto hours = TakeNumber(text, 3);
    if (!hours || *hours > max_hours) return std::nullopt;
    std::int32_t seconds = *hours * kSecondsPerHour;
    if (TakeChar(text, ':')) {
        const auto minutes = TakeNumber(text, 2);
        if (!minutes || *minutes > 59) return std::nullopt;
        seconds += *minutes * kSecondsPerMinute;
        if (TakeChar(text, ':')) {
            const auto secs = TakeNumber(text, 2);
            if (!secs || *secs > 59) return std::nullopt;
            seconds += *secs;
        }
    }
    return sign * seconds;
}

// A zone abbreviation: three or more letters, or anything but '>' inside <>.
bool TakeName(std::string_view& text) {
    // In the <...> form, "<>" and a missing '>' fail. Whatever lies between the brackets is
    // skipped unchecked, and the name itself is never kept.
    if (TakeChar(text, '<')) {
        const auto close = text.find('>');
        if (close == std::string_view::npos || close < 1) return false;
        text.remove_prefix(close + 1);
        return true;
    }
    // Letters are counted before anything is consumed, so a name that is too short fails with the
    // text unchanged.
    std::size_t letters = 0;
    while (letters < text.size() && ((text[letters] >= 'A' && text[letters] <= 'Z') ||
                                     (text[letters] >= 'a' && text[letters] <= 'z'))) {
        ++letters;
    }
    if (letters < 3) return false;
    text.remove_prefix(letters);
    return true;
}

// After the daylight name, a sign or digit means an explicit offset follows; otherwise a ',' or
// the end follows.
bool StartsOffset(std::string_view text) {
    return !text.empty() && (text.front() == '+' || text.front() == '-' || (text.front() >= '0' && text.front() <= '9'));
}

// ---------------------------------------------------------- file reading

class Bytes {
public:
    // Only views the bytes; the caller's buffer must outlive this object. Has compares count with
    // size - at after checking at, so at + count is never formed and cannot overflow.
    explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
    bool Has(std::size_t at, std::size_t count) const { return at <= bytes_.size() && count <= bytes_.size() - at; }
    std::uint8_t U8(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
    // Width 4 is sign-extended through int32 (FF FF FF FF gives -1); width 8 is reinterpreted as
    // int64. Callers check Has first.
    std::int64_t BigEndian(std::size_t at, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | U8(at + i);
        if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        return static_cast<std::int64_t>(value);
    }
    std::string_view View(std::size_t at, std::size_t count) const { return bytes_.substr(at, count); }
    std::size_t Size() const { return bytes_.size(); }

private:
    std::string_view bytes_;
};

// Field order matches the header's count order, which ReadHeader depends on.
struct Counts {
    std::size_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// Needs the "TZif" magic and a complete header. A count with its top bit set reads as negative and
// is rejected. Zero types is rejected because FromBytes takes types.front().
std::optional<Counts> ReadHeader(const Bytes& in, std::size_t at) {
    if (!in.Has(at, kHeaderBytes) || in.View(at, 4) != "TZif") return std::nullopt;
    Counts c;
    std::size_t* fields[] = {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const std::int64_t value = in.BigEndian(at + kCountsAt + 4 * i, 4);
        if (value < 0) return std::nullopt;
        *fields[i] = static_cast<std::size_t>(value);
    }
    if (c.type == 0) return std::nullopt;
    return c;
}

// Byte length of one data block: the transition times, one index byte per transition, the type
// records, the abbreviation characters, the leap records (a time plus a 4-byte correction), then
// the two indicator arrays. Example: 2 times, 1 type, 4 chars at width 8 gives 16+2+6+4 = 28.
std::size_t DataBytes(const Counts& c, std::size_t time_width) {
    return c.time * time_width + c.time + c.type * kTypeRecordBytes + c.chars + c.leap * (time_width + 4) + c.isstd +
           c.isut;
}

}  // namespace

// ------------------------------------------------------------- PosixRule

std::optional<PosixRule::ChangeDay> PosixRule::ParseChangeDay(std::string_view& text) {
    // There are three forms: Jn (1..365, leap day never counted), Mm.w.d, and plain n (0..365,
    // leap day counted). Without "/time", change.time keeps ChangeDay's default.
    ChangeDay change;
    if (TakeChar(text, 'J')) {
        const auto day = TakeNumber(text, 3);
        if (!day || *day < 1 || *day > 365) return std::nullopt;
        change.form = ChangeDay::Form::JulianNoLeap;
        change.day = *day;
    } else if (TakeChar(text, 'M')) {
        const auto month = TakeNumber(text, 2);
        if (!month || *month < 1 || *month > 12 || !TakeChar(text, '.')) return std::nullopt;
        const auto week = TakeNumber(text, 1);
        if (!week || *week < 1 || *week > 5 || !TakeChar(text, '.')) return std::nullopt;
        const auto weekday = TakeNumber(text, 1);
        // The weekday is 0..6 with 0 as Sunday, the same numbering as c_encoding below.
        if (!weekday || *weekday > 6) return std::nullopt;
        change.form = ChangeDay::Form::MonthWeekDay;
        change.month = *month;
        change.week = *week;
        change.day = *weekday;
    } else {
        const auto day = TakeNumber(text, 3);
        if (!day || *day > 365) return std::nullopt;
        change.form = ChangeDay::Form::ZeroBased;
        change.day = *day;
    }
    if (TakeChar(text, '/')) {
        // Rule times may be negative or beyond 24 hours, so the wider hour limit is used.
        const auto time = TakeClock(text, kMaxRuleHours);
        if (!time) return std::nullopt;
        change.time = *time;
    }
    return change;
}

std::optional<PosixRule> PosixRule::Parse(std::string_view text) {
    PosixRule rule;
    if (!TakeName(text)) return std::nullopt;
    const auto standard = TakeClock(text, kMaxOffsetHours);
    if (!standard) return std::nullopt;
    // "EST5" gives a utc_offset of -18000.
    rule.standard_ = ZoneOffset{-*standard, false};  // POSIX counts west positive
    if (text.empty()) return rule;

    if (!TakeName(text)) return std::nullopt;
    // Without an explicit daylight offset, daylight is standard plus one hour; an explicit one is
    // negated like the standard offset.
    ZoneOffset daylight{rule.standard_.utc_offset + kDefaultDaylightShift, true};
    if (StartsOffset(text)) {
        const auto offset = TakeClock(text, kMaxOffsetHours);
        if (!offset) return std::nullopt;
        daylight.utc_offset = -*offset;
    }
    rule.daylight_ = daylight;
    if (text.empty()) {
        // No dates given: the United States' rule, as the C library assumes.
        text = ",M3.2.0,M11.1.0";
    }
    // Exactly two change days must follow, and any trailing text fails the whole rule.
    if (!TakeChar(text, ',')) return std::nullopt;
    const auto start = ParseChangeDay(text);
    if (!start || !TakeChar(text, ',')) return std::nullopt;
    const auto end = ParseChangeDay(text);
    if (!end || !text.empty()) return std::nullopt;
    rule.start_ = *start;
    rule.end_ = *end;
    return rule;
}

UnixSeconds PosixRule::ChangeInstant(const ChangeDay& change, int year, std::int32_t offset_before) {
    using namespace date;
    // Builds the local date of the change, adds its local time, then subtracts the offset in force
    // before it to get UTC. Example: M3.2.0 in 2024: 1 March is a Friday (5), so to_weekday =
    // (0-5+7)%7 = 2, giving 3 March, and week 2 adds 7, giving 10 March.
    const sys_days new_year{date::year{year} / January / 1};
    sys_days day = new_year;
    switch (change.form) {
    case ChangeDay::Form::JulianNoLeap: {
        // Day 60 is 1 March in every year: 29 February is never counted.
        const bool after_february = change.day >= 60 && date::year{year}.is_leap();
        day = new_year + days{change.day - 1 + (after_february ? 1 : 0)};
        break;
    }
    // Day 59 is 29 February in a leap year and 1 March otherwise.
    case ChangeDay::Form::ZeroBased: day = new_year + days{change.day}; break;
    case ChangeDay::Form::MonthWeekDay: {
        const date::month month{static_cast<unsigned>(change.month)};
        const sys_days first{date::year{year} / month / 1};
        const unsigned first_weekday = weekday{first}.c_encoding();
        const int to_weekday = (change.day - static_cast<int>(first_weekday) + 7) % 7;
        day = first + days{to_weekday + 7 * (change.week - 1)};
        const sys_days month_end{date::year{year} / month / date::last};
        while (day > month_end) day -= days{7};  // week 5: the last such weekday
        break;
    }
    }
    return DayStart(day) + change.time - offset_before;
}

ZoneOffset PosixRule::OffsetAt(UnixSeconds instant) const {
    if (!daylight_) return standard_;
    // The year is taken from local standard time. The start is converted with the standard offset
    // and the end with the daylight offset, since each is the offset in force just before its
    // change.
    const int year = YearOfInstant(instant + standard_.utc_offset);
    const UnixSeconds start = ChangeInstant(start_, year, standard_.utc_offset);
    const UnixSeconds end = ChangeInstant(end_, year, daylight_->utc_offset);
    // Northern rules start and end in one year; southern ones end in it
    // first and start again later.
    const bool in_daylight = start < end ? (instant >= start && instant < end) : !(instant >= end && instant < start);
    return in_daylight ? *daylight_ : standard_;
}

// ------------------------------------------------------------- ZoneRules

std::optional<ZoneRules> ZoneRules::ReadFile(const std::string& path) {
    // Reads one byte more than the limit so that a larger file shows up as gcount above
    // kMaxFileBytes. A missing or unreadable file gives nullopt.
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(kMaxFileBytes) + 1, '\0');
    file.read(bytes.data(), kMaxFileBytes + 1);
    const std::streamsize got = file.gcount();
    if (got > kMaxFileBytes) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return FromBytes(bytes);
}

std::optional<ZoneRules> ZoneRules::FromBytes(std::string_view raw) {
    const Bytes in(raw);
    auto counts = ReadHeader(in, 0);
    if (!counts) return std::nullopt;
    std::size_t data_at = kHeaderBytes;
    std::size_t time_width = 4;
    // The version byte at offset 4 is zero for version 1, and '2' or later otherwise.
    const bool v2 = in.U8(4) >= '2';
    if (v2) {
        // Version 2 and later repeat the data with 64-bit times after the
        // version 1 block, then the footer.
        const std::size_t second = kHeaderBytes + DataBytes(*counts, 4);
        counts = ReadHeader(in, second);
        if (!counts) return std::nullopt;
        data_at = second + kHeaderBytes;
        time_width = 8;
    }
    const Counts& c = *counts;
    // The entire block must be present before any record is read, so the later reads need no
    // bounds checks.
    if (!in.Has(data_at, DataBytes(c, time_width))) return std::nullopt;

    ZoneRules rules;
    const std::size_t indexes_at = data_at + c.time * time_width;
    const std::size_t types_at = indexes_at + c.time;
    std::vector<ZoneOffset> types;
    for (std::size_t i = 0; i < c.type; ++i) {
        const std::size_t at = types_at + i * kTypeRecordBytes;
        types.push_back(ZoneOffset{static_cast<std::int32_t>(in.BigEndian(at, 4)), in.U8(at + 4) != 0});
    }
    for (std::size_t i = 0; i < c.time; ++i) {
        const std::uint8_t type = in.U8(indexes_at + i);
        // A type index beyond the records, or a time not strictly after the previous one, rejects
        // the file; the strict order is what upper_bound in OffsetAt relies on.
        if (type >= types.size()) return std::nullopt;
        const UnixSeconds when = in.BigEndian(data_at + i * time_width, time_width);
        if (!rules.transitions_.empty() && when <= rules.transitions_.back()) return std::nullopt;
        rules.transitions_.push_back(when);
        rules.offset_after_.push_back(types[type]);
    }
    // Type 0 is the offset before the first transition.
    rules.first_ = types.front();

    if (v2) {
        // "\n<rule>\n" right after the data; an empty rule means none.
        const std::size_t footer_at = data_at + DataBytes(c, time_width);
        // The footer is read only when a newline follows the data. A rule that fails to parse
        // leaves footer_ empty, but the file is still accepted.
        if (footer_at < in.Size() && in.U8(footer_at) == '\n') {
            const std::string_view rest = in.View(footer_at + 1, in.Size() - footer_at - 1);
            const auto end = rest.find('\n');
            if (end != std::string_view::npos && end > 0) rules.footer_ = PosixRule::Parse(rest.substr(0, end));
        }
    }
    return rules;
}

// No transitions and no footer, so OffsetAt always returns first_.
ZoneRules ZoneRules::Utc() { return ZoneRules{}; }

ZoneOffset ZoneRules::OffsetAt(UnixSeconds instant) const {
    // From the last transition on, the footer rule decides; without one the last offset (or
    // first_) stays.
    if (transitions_.empty() || instant >= transitions_.back()) {
        if (footer_) return footer_->OffsetAt(instant);
        if (transitions_.empty()) return first_;
        return offset_after_.back();
    }
    // upper_bound finds the first transition after instant, and the one before it is in force. An
    // instant equal to a transition takes the new offset.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), instant);
    if (after == transitions_.begin()) return first_;
    return offset_after_[static_cast<std::size_t>(after - transitions_.begin() - 1)];
}

std::vector<ZoneOffset> ZoneRules::OffsetsOfWallTime(UnixSeconds wall, ZoneOffset& before) const {
    // Zone offsets lie within a day of UTC and changes are weeks apart, so
    // the offsets in force a day either side are the only candidates.
    before = OffsetAt(wall - kSecondsPerDay);
    const ZoneOffset after = OffsetAt(wall + kSecondsPerDay);
    std::vector<ZoneOffset> fitting;
    for (const ZoneOffset& candidate : {before, after}) {
        // A candidate fits when the instant it names really has that offset. In the gap of
        // 02:00->03:00 in a +1/+2 zone, 02:30 with +1 is 01:30 UTC (already +2), and with +2 is
        // 00:30 UTC (still +1), so none fit and the result is empty. In the repeated hour both
        // fit.
        const UnixSeconds instant = wall - candidate.utc_offset;
        const ZoneOffset actual = OffsetAt(instant);
        if (actual.utc_offset != candidate.utc_offset) continue;
        // Duplicates by utc_offset are dropped, so the result holds 0, 1 or 2 offsets.
        const bool known = std::any_of(fitting.begin(), fitting.end(),
                                       [&](const ZoneOffset& o) { return o.utc_offset == actual.utc_offset; });
        if (!known) fitting.push_back(actual);
    }
    // Earlier instant first: the larger offset.
    std::sort(fitting.begin(), fitting.end(),
              [](const ZoneOffset& a, const ZoneOffset& b) { return a.utc_offset > b.utc_offset; });
    return fitting;
}

}  // namespace zone_rules
