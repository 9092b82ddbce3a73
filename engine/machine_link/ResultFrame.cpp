// Result frame decoding: read everything first, then apply.
#include "engine/machine_link/ResultFrame.h"

#include <optional>

#include "engine/machine_link/ProgramBlocks.h"
#include "engine/machine_link/Serialdataparser.h"

namespace {

// ReadResultBlock takes the first 'T' anywhere in the frame text, so nothing before the block may
// hold that letter; hexadecimal fields use only 0-9 and A-F and so cannot.
constexpr char kResultBlockMarker = 'T';
constexpr char kDataPointBlockMarker = 'X';
// Counts are two hexadecimal digits, so a block holds at most 0xFF = 255 items or points.
constexpr std::size_t kCountDigits = 2;
constexpr std::size_t kItemIdDigits = 2;
constexpr std::size_t kItemValueDigits = 4;
// A result item is 6 characters, a 2-digit id and then a 4-digit value, so item i starts at 6 * i
// after the count and a value is at most 0xFFFF = 65535.
constexpr std::size_t kItemWidth = kItemIdDigits + kItemValueDigits;
// A data point is 4 + 2 + 2 + 2 = 10 characters, so point i starts at 10 * i after the count.
constexpr std::size_t kPointWidth = 10;

// A data point: time (4 digits), pulse, power or an unused value, cadence or
// speed (2 digits each).
constexpr std::size_t kPointTimePos = 0;
constexpr std::size_t kPointTimeDigits = 4;
constexpr std::size_t kPointPulsePos = 4;
constexpr std::size_t kPointThirdPos = 6;
constexpr std::size_t kPointFourthPos = 8;
constexpr std::size_t kPointValueDigits = 2;
// Bike-like points only: the third value is doubled, e.g. 0x4B = 75 gives 150.0.
constexpr double kPowerFactor = 2.0;
// Treadmill points only: the fourth value is scaled, e.g. 0x50 = 80 gives 8.0.
constexpr double kSpeedFactor = 0.1;

// Below protocol 3 the machine counts the total time in tens of seconds.
constexpr int kShortProtocolTimeUnit = 10;
// Total work is stored divided by 10 with integer division, e.g. 1234 gives 123 calories.
constexpr int kCaloriesDivisor = 10;
// Applies to the report text only, with integer division: 0x0055 = 85 is shown as 8 km/h.
constexpr int kSpeedReportDivisor = 10;

// Result item ids.
enum ResultItemId : unsigned {
    // Only total time, distance, work, max and peak pulse, and average watt, rpm and pulse are
    // kept by ReadResultBlock. Every other id, including all "Sent" ones, only adds a report line.
    kItemSentTotalTime = 0x01,
    kItemTotalTime = 0x08,
    kItemTotalDistance = 0x09,
    kItemTotalWork = 0x0B,
    kItemAveragePower = 0x0C,
    kItemSentProgram = 0x10,
    kItemSentStartWatt = 0x11,
    kItemSentTargetHr = 0x15,
    kItemSentWeight = 0x19,
    kItemMaxPulse = 0x25,
    kItemSentLogInterval = 0x28,
    kItemSentLogSize = 0x29,
    kItemSentFlags = 0x2A,
    kItemAverageWatt = 0x30,
    kItemAverageSpeed = 0x31,
    kItemAverageRpm = 0x32,
    kItemAveragePulse = 0x33,
    kItemStartPulse = 0x47,
    kItemPeakPulse = 0x48,
    kItemSentGradientOffset = 0x53,
};

// ApplyResults sets one of these by comparing the measured time with the planned time.
const std::wstring kStatusFinished = L"F";
const std::wstring kStatusOver = L"O";
const std::wstring kStatusUnder = L"U";

// What a result block says, nothing applied yet. A total whose item is not in
// the block keeps the activity's value.
struct ResultBlock {
    // Each total stays empty unless its item was read, so ApplyResults leaves that field of the
    // activity untouched.
    std::optional<int> total_calories;
    std::optional<int> total_distance;
    std::optional<int> avg_hr;
    std::optional<int> max_hr;
    std::optional<int> avg_watt;
    std::optional<int> avg_rpm;
    // The total-time item, already converted to seconds. It stays 0 when the block has no such
    // item.
    long long measured_seconds = 0;
    // One line per item, kept even for ids that are not stored.
    std::string report;
};

struct DataPointBlock {
    // The count from the block's two digits; once read, points holds exactly this many entries.
    int count = 0;
    std::vector<webTrprogSet> points;
    std::string report;
};

// A block read from a frame: absent, read, or unreadable (with the reason).
template <typename Block>
struct BlockRead {
    // An absent block has neither a block nor an error. An unreadable one has an error and no
    // block.
    std::optional<Block> block;
    std::string error;
    // True for an absent block as well as a read one, so callers must still test block.
    bool ok() const { return error.empty(); }
};

std::string Num(long long value) { return std::to_string(value); }

// Time items show the converted seconds and all others the raw value. An unknown id is shown in
// decimal with its value.
std::string ItemReport(unsigned id, long long v, long long seconds) {
    switch (id) {
    case kItemSentTotalTime: return "Sent Total time: " + Num(seconds) + " seconds. \n " + "\n";
    case kItemTotalTime: return "Total time: " + Num(seconds) + " seconds. \n " + "\n";
    case kItemTotalDistance: return "Total distance: " + Num(v) + " meters.\n " + "\n";
    case kItemTotalWork: return "Total work: " + Num(v) + " kCal. \n" + "\n";
    case kItemAveragePower: return "Average Power (Watt): " + Num(v) + " watt, " + "\n";
    case kItemSentProgram: return "Sent Program " + Num(v) + "\n";
    case kItemSentStartWatt: return "Sent Start Watt " + Num(v) + " Watt." + "\n";
    case kItemSentTargetHr: return "Sent Target HR " + Num(v) + " Bpm." + "\n";
    case kItemSentWeight: return "Sent Weight " + Num(v) + " kg." + "\n";
    case kItemMaxPulse: return "Max Pulse: " + Num(v) + " bpm.\n " + "\n";
    case kItemSentLogInterval: return "Sent Log interval " + Num(v) + " seconds." + "\n";
    case kItemSentLogSize: return "Sent Log size " + Num(v) + "\n";
    case kItemSentFlags: return "Sent Flags " + Num(v) + "\n";
    case kItemAverageWatt: return "Average Watt: " + Num(v) + " watt, " + "\n";
    case kItemAverageSpeed: return "Average speed: " + Num(v / kSpeedReportDivisor) + " km/h, " + "\n";
    case kItemAverageRpm: return "Average RPM: " + Num(v) + " rpm, " + "\n";
    case kItemAveragePulse: return "Average Pulse: " + Num(v) + " bpm. \n" + "\n";
    case kItemStartPulse: return "Start Pulse: " + Num(v) + " bpm. \n" + "\n";
    case kItemPeakPulse: return "Peak Pulse: " + Num(v) + " bpm.\n " + "\n";
    case kItemSentGradientOffset: return "Sent Gradient offset treadmill " + Num(v) + "\n";
    default: return "Not yet defined type:" + Num(id) + ", " + Num(v) + " unknown. " + "\n";
    }
}

BlockRead<ResultBlock> ReadResultBlock(std::string_view frame_text, int protocol_version) {
    BlockRead<ResultBlock> read;
    const std::size_t marker = frame_text.find(kResultBlockMarker);
    if (marker == std::string_view::npos) {
        return read;
    }
    const std::string_view after = frame_text.substr(marker + 1);
    // If the count digits cannot be read, the whole block is unreadable.
    const auto count = ReadHex(after, 0, kCountDigits);
    if (!count) {
        read.error = "result block: item count unreadable";
        return read;
    }
    // Cuts the item text to exactly count items. An item past the end of the frame then fails its
    // ReadHex, and the block is refused.
    const std::string_view kept = after.substr(kCountDigits).substr(0, kItemWidth * *count);
    // Below the long-head protocol, times are tens of seconds: 0x0012 = 18 becomes 180 seconds,
    // both in measured_seconds and in the report.
    const bool tens = !IsLongHeadProtocol(protocol_version);
    const auto seconds_of = [tens](long long v) { return tens ? v * kShortProtocolTimeUnit : v; };

    ResultBlock block;
    block.report = "Num Of Results:" + Num(*count) + " ";
    long long measured = 0;
    // One unreadable item discards the whole block with an error, so partial totals are never
    // returned.
    for (std::size_t i = 0; i < *count; ++i) {
        const auto id = ReadHex(kept, kItemWidth * i, kItemIdDigits);
        const auto value = ReadHex(kept, kItemWidth * i + kItemIdDigits, kItemValueDigits);
        if (!id || !value) {
            read.error = "result block: item " + Num(static_cast<long long>(i)) + " of " + Num(*count) +
                         " unreadable";
            return read;
        }
        const int v = static_cast<int>(*value);
        switch (*id) {
        // For a repeated id the last item wins. Max and peak pulse share max_hr, so whichever of
        // the two comes later decides it.
        case kItemTotalTime: measured = v; break;
        case kItemTotalDistance: block.total_distance = v; break;
        case kItemTotalWork: block.total_calories = v / kCaloriesDivisor; break;
        case kItemMaxPulse:
        case kItemPeakPulse: block.max_hr = v; break;
        case kItemAverageWatt: block.avg_watt = v; break;
        case kItemAverageRpm: block.avg_rpm = v; break;
        case kItemAveragePulse: block.avg_hr = v; break;
        default: break;
        }
        // Every item is reported, including unknown ids and ids that are not stored.
        block.report += ItemReport(*id, v, seconds_of(v));
    }
    // With no total-time item, measured stays 0, which ApplyResults then compares against the
    // planned time.
    block.measured_seconds = seconds_of(measured);
    read.block = std::move(block);
    return read;
}

// settings may be null; only the treadmill elevation lookup reads it.
BlockRead<DataPointBlock> ReadDataPointBlock(std::string_view frame_text, bool treadmill,
                                             const webTrprogSettings* settings) {
    BlockRead<DataPointBlock> read;
    const std::size_t marker = frame_text.find(kDataPointBlockMarker);
    if (marker == std::string_view::npos) {
        return read;
    }
    const std::string_view after = frame_text.substr(marker + 1);
    const auto count = ReadHex(after, 0, kCountDigits);
    if (!count) {
        read.error = "data-point block: point count unreadable";
        return read;
    }
    DataPointBlock block;
    block.count = static_cast<int>(*count);
    block.report = "Num Of Data points:" + Num(*count) + " ";
    // Unlike the result block, the text is not cut to the count; a frame shorter than count * 10
    // digits fails at the first missing point.
    const std::string_view points = after.substr(kCountDigits);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::size_t at = kPointWidth * i;
        const auto time = ReadHex(points, at + kPointTimePos, kPointTimeDigits);
        const auto pulse = ReadHex(points, at + kPointPulsePos, kPointValueDigits);
        const auto third = ReadHex(points, at + kPointThirdPos, kPointValueDigits);
        const auto fourth = ReadHex(points, at + kPointFourthPos, kPointValueDigits);
        if (!time || !pulse || !third || !fourth) {
            read.error = "data-point block: point " + Num(static_cast<long long>(i)) + " of " + Num(*count) +
                         " unreadable";
            return read;
        }
        webTrprogSet point;
        point.time = static_cast<int>(*time);
        point.hr = static_cast<int>(*pulse);
        // For treadmills the third value is ignored, and elevation comes from the programme step
        // at the point's time, or 0.0 with no settings. Treadmill points add nothing to the
        // report.
        if (treadmill) {
            point.rpm_or_speed = *fourth * kSpeedFactor;
            point.res_or_elevation = settings ? settings->StepValueAt(point.time) : 0.0;
        } else {
            point.res_or_elevation = kPowerFactor * *third;
            point.rpm_or_speed = *fourth;
            block.report += "Time:" + Num(*time) + " seconds?, " + "\n";
            block.report += "Pulse:" + Num(*pulse) + " bpm, " + "\n";
            block.report += "WATT:" + Num(*third) + " w, " + "\n";
            block.report += "RPM:" + Num(*fourth) + " rpm, " + "\n";
        }
        block.points.push_back(point);
    }
    read.block = std::move(block);
    return read;
}

// The activity's settings, made when it has none, so a result is never lost
// for want of a place to keep it.
webTrprogSettings& SettingsToWrite(webTrProgActivity& activity) {
    // An empty settings object is created on demand, so a result can be stored even for an
    // activity built without one.
    if (!activity.settings) {
        activity.settings = std::make_unique<webTrprogSettings>();
    }
    return *activity.settings;
}

// Type 59 plans its time from time_in_zone and every other type from the sum of its step times. An
// activity without settings plans 0 seconds.
long long PlannedSeconds(const webTrProgActivity& activity) {
    if (!activity.settings) {
        return 0;
    }
    if (activity.activity_type == kParameterOnlyActivityType) {
        return activity.settings->time_in_zone;
    }
    return activity.settings->TotalStepTime();
}

void ApplyResults(const ResultBlock& block, webTrProgActivity& activity) {
    // The plan is read before SettingsToWrite may create settings, so an activity that had none is
    // compared against 0.
    const long long planned = PlannedSeconds(activity);
    webTrprogSettings& settings = SettingsToWrite(activity);
    auto set = [](int& field, const std::optional<int>& value) {
        if (value) field = *value;
    };
    set(settings.total_calories, block.total_calories);
    set(settings.total_distance, block.total_distance);
    set(settings.avg_hr, block.avg_hr);
    set(settings.max_hr, block.max_hr);
    set(settings.avg_watt, block.avg_watt);
    set(settings.avg_rpm, block.avg_rpm);
    // With a plan of 600 s: measured 600 gives F, 610 gives O, and 590 or no time item gives U. A
    // plan of 0 with no time item gives F.
    if (block.measured_seconds == planned) {
        activity.SetStatus(kStatusFinished);
    } else if (block.measured_seconds > planned) {
        activity.SetStatus(kStatusOver);
    } else {
        activity.SetStatus(kStatusUnder);
    }
}

// True when points were appended.
bool ApplyDataPoints(const DataPointBlock& block, webTrProgActivity& activity) {
    // A count of 0 changes nothing, not even creating settings, and reports false.
    if (block.count == 0) {
        return false;
    }
    webTrprogSettings& settings = SettingsToWrite(activity);
    // Holds this block's count, while the points are appended after any already stored.
    settings.data_point_count = block.count;
    for (const webTrprogSet& point : block.points) {
        settings.data_points.push_back(std::make_unique<webTrprogSet>(point));
    }
    return true;
}

bool IsTreadmillType(std::string_view machine_type) {
    // The machine type is treadmill when its second character is the treadmill letter; a field
    // shorter than its width never is.
    return machine_type.size() >= frame::kFieldWidth && machine_type[1] == frame::kTreadmillTypeChar;
}

ResultFrameOutcome DataPointsInto(std::string_view frame_text, webTrProgActivity& activity, bool treadmill,
                                  std::vector<std::string>* report) {
    // Unreadable leaves the activity unchanged. An absent block or a count of 0 gives
    // NothingToUpload, and only bike-like points add their report.
    const auto read = ReadDataPointBlock(frame_text, treadmill, activity.settings.get());
    if (!read.ok()) {
        return ResultFrameOutcome::Unreadable;
    }
    if (!read.block || !ApplyDataPoints(*read.block, activity)) {
        return ResultFrameOutcome::NothingToUpload;
    }
    if (report && !treadmill) {
        report->push_back(read.block->report);
    }
    return ResultFrameOutcome::Decoded;
}

}  // namespace

namespace {

// Upper- and lower-case hexadecimal digits are both accepted.
bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Walks a text along the result frame's layout, one character at a time.
class ShapeWalk {
public:
    // The walk views the text without copying it, so the text must outlive the walk.
    explicit ShapeWalk(std::string_view text) : text_(text) {}

    // True when the next character is `c` (taken then); false at the end of
    // the text or on another character (left where it is).
    bool Take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // `count` hexadecimal digits, `what` naming them; false when the text
    // ended or broke first.
    bool Digits(std::size_t count, const char* what) {
        for (std::size_t i = 0; i < count; ++i) {
            // At the end of the text, Fits leaves the shape a Prefix; a wrong character makes it
            // Broken.
            if (!Fits(pos_ < text_.size() && IsHexDigit(text_[pos_]), what)) {
                return false;
            }
            ++pos_;
        }
        return true;
    }
    // The character expected here, `what`: false when the text ended (a
    // prefix) or holds another one (broken).
    bool Expect(char c, const char* what) {
        if (!Fits(pos_ < text_.size() && text_[pos_] == c, what)) {
            return false;
        }
        ++pos_;
        return true;
    }
    // A block when its marker stands next: a count, then that many entries
    // of `width` digits. True when absent or whole; false when the text
    // ended or broke within it.
    bool Block(char marker, std::size_t width, const char* count_what, const char* entries_what) {
        // A missing marker is not a fault, since each block is optional.
        if (!Take(marker)) {
            return true;
        }
        if (!Digits(kCountDigits, count_what)) {
            return false;
        }
        // Re-reads the two count digits just walked; they are known hex, so the fallback 0 is not
        // reached. For example, "T03" then requires 3 * 6 = 18 digits.
        const std::size_t count = ReadHex(text_, pos_ - kCountDigits, kCountDigits).value_or(0);
        return Digits(width * count, entries_what);
    }

    ResultFrameShape Shape() const { return shape_; }
    ResultFrameShape Whole() {
        // Anything after the CR makes the frame Broken at its first character, even a valid frame
        // followed by more text.
        if (pos_ < text_.size()) {
            Fits(false, "nothing after the CR");
        } else {
            shape_.kind = ResultFrameShape::Kind::Whole;
        }
        return shape_;
    }

private:
    // Only a failure inside the text records Broken, with its position and reason. Callers stop at
    // the first false, so the first fault is the one kept.
    bool Fits(bool fits, const char* what) {
        if (fits) {
            return true;
        }
        if (pos_ < text_.size()) {
            shape_.kind = ResultFrameShape::Kind::Broken;
            shape_.at = pos_;
            shape_.why = what;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    ResultFrameShape shape_;  // a prefix until it breaks or ends whole
};

}  // namespace

ResultFrameShape ResultFrameShapeOf(std::string_view text, int protocol_version) {
    // The head length depends on the protocol; the digits walked run from the head field position
    // up to that length.
    const std::size_t head_end =
        IsLongHeadProtocol(protocol_version) ? frame::kLoginMinLengthLong : frame::kLoginMinLengthShort;
    ShapeWalk walk(text);
    if (!walk.Expect(frame::kFrameStart, "the frame's \"$\"") || !walk.Digits(frame::kFieldWidth, "the address") ||
        !walk.Expect(frame::kResultLetter, "the letter R") ||
        !walk.Digits(head_end - frame::kHeadFieldPos, "the head's fields")) {
        return walk.Shape();
    }
    // Blocks must come in the order T then X. Checksum digits alone then close the frame, so a
    // digit where a block marker could stand is read as checksum.
    if (!walk.Block(kResultBlockMarker, kItemWidth, "the result block's count", "the result block's items") ||
        !walk.Block(kDataPointBlockMarker, kPointWidth, "the data-point block's count", "the data points") ||
        !walk.Digits(frame::kChecksumWidth, "a block or the checksum") || !walk.Expect(frame::kFrameEnd, "the CR")) {
        return walk.Shape();
    }
    return walk.Whole();
}

// A Whole frame gives "" and a Prefix a fixed text. A Broken one gives, for example, "\"Z\" at 7
// where the letter R should stand".
std::string ResultFrameGap(std::string_view frame_text, int protocol_version) {
    const ResultFrameShape shape = ResultFrameShapeOf(frame_text, protocol_version);
    switch (shape.kind) {
    case ResultFrameShape::Kind::Whole: return {};
    case ResultFrameShape::Kind::Prefix: return "it ends before its CR";
    case ResultFrameShape::Kind::Broken: break;
    }
    // shape.at is in range, because Fits records Broken only at a position inside the text.
    const auto at = static_cast<unsigned char>(frame_text[shape.at]);
    const std::string shown = at == frame::kFrameEnd      ? std::string("CR")
                              : (at > ' ' && at < 0x7F) ? "\"" + std::string(1, static_cast<char>(at)) + "\""
                                                        : "byte " + Hex2(at);
    return shown + " at " + std::to_string(shape.at) + " where " + shape.why + " should stand";
}

bool ParseResults(std::string_view frame_text, webTrProgActivity& activity, int protocol_version,
                  std::vector<std::string>* report) {
    // Only the result block is read; any data-point block in the frame is ignored here.
    const auto read = ReadResultBlock(frame_text, protocol_version);
    if (!read.ok()) {
        return false;
    }
    if (read.block) {
        ApplyResults(*read.block, activity);
        if (report) {
            report->push_back(read.block->report);
        }
    }
    return true;
}

ResultFrameOutcome ParseDataPoints(std::string_view frame_text, webTrProgActivity& activity,
                                   std::vector<std::string>* report) {
    // A wrapper for bike-like machines; their points are reported when report is given.
    return DataPointsInto(frame_text, activity, false, report);
}

ResultFrameOutcome ParseTreadmillDataPoints(std::string_view frame_text, webTrProgActivity& activity) {
    // Treadmill points produce no report, so none is asked for.
    return DataPointsInto(frame_text, activity, true, nullptr);
}

ResultDecoding HandleResultReply(webPerson& member, const std::string& frame_text, int protocol_version) {
    ResultDecoding decoding;
    // The frame is kept before any check, so even a short or unreadable frame becomes the member's
    // last result reply.
    member.result_frame = frame_text;

    const std::string_view body = FrameBody(frame_text);
    const std::size_t type_pos = MachineTypePos(protocol_version);
    // The outcome stays Unreadable, with the error set.
    if (body.size() < type_pos + frame::kFieldWidth) {
        decoding.error = "result frame too short for its machine type";
        return decoding;
    }
    const std::string_view machine_type = body.substr(type_pos, frame::kFieldWidth);
    const bool treadmill = IsTreadmillType(machine_type);

    webTrProgActivity* activity = member.FindVisitActivity(member.activity_sent);
    // Without an activity nothing is applied, but the data-point block is still read, with no
    // settings, only to set no_data_points.
    if (activity == nullptr) {
        decoding.outcome = ResultFrameOutcome::NothingToUpload;
        decoding.no_activity = true;
        // Said as well when the frame had nothing to give either.
        const auto points = ReadDataPointBlock(frame_text, treadmill, nullptr);
        // An unreadable data-point block leaves no_data_points false; only an absent block or a
        // count of 0 sets it.
        decoding.no_data_points = points.ok() && (!points.block || points.block->count == 0);
        return decoding;
    }

    // Both blocks are read before anything is applied.
    const auto results = ReadResultBlock(frame_text, protocol_version);
    // Either block failing returns before anything is applied, so a cut frame changes neither
    // totals, status nor points.
    if (!results.ok()) {
        decoding.error = results.error;
        return decoding;
    }
    const auto points = ReadDataPointBlock(frame_text, treadmill, activity->settings.get());
    if (!points.ok()) {
        decoding.error = points.error;
        return decoding;
    }

    // Totals and status are applied even when there are no data points, so a NothingToUpload
    // outcome can still have changed the activity.
    if (results.block) {
        ApplyResults(*results.block, *activity);
        decoding.report.push_back(results.block->report);
    }
    if (points.block && ApplyDataPoints(*points.block, *activity)) {
        if (!treadmill) {
            decoding.report.push_back(points.block->report);
        }
        decoding.outcome = ResultFrameOutcome::Decoded;
    } else {
        decoding.outcome = ResultFrameOutcome::NothingToUpload;
        decoding.no_data_points = true;
    }
    return decoding;
}

// With neither flag set, this still gives "no data points".
std::string NothingToUploadText(const ResultDecoding& decoding) {
    constexpr const char* points = "no data points";
    constexpr const char* activity = "the visit holds no such activity";
    if (decoding.no_data_points && decoding.no_activity) {
        return std::string(points) + ", and " + activity;
    }
    return decoding.no_activity ? activity : points;
}
