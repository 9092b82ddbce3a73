// Program ('S') and parameter ('T') blocks of the login reply.
#include "engine/machine_link/ProgramBlocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/machine_link/Serialdataparser.h"
#include "engine/settings_model/Globals.h"

namespace {

// Program block items.
constexpr char kProgramBlockLetter = 'S';
constexpr std::string_view kPlainHead = "80000005";
constexpr std::string_view kHeartRateHeadId = "80";
constexpr std::string_view kHeartRateHeadTail = "0105";
constexpr std::string_view kHeartRateSecondItem = "85000A00";
constexpr std::string_view kClosingItems = "90000700" "FF000000";
constexpr std::string_view kBikeStepId = "01";
constexpr std::string_view kBikeStepIdHeartRate = "21";
constexpr std::string_view kLoopStartId = "09";
constexpr std::string_view kLoopStartIdHeartRate = "29";
constexpr std::string_view kLoopEndId = "B0";
constexpr std::string_view kLoopEndTail = "0000";
constexpr std::string_view kTreadmillStepId = "20";
constexpr std::string_view kStepperStepId = "20";
constexpr std::string_view kStepperStepFiller = "00";
constexpr int kPlainHeadItems = 1;
constexpr int kHeartRateHeadItems = 2;
constexpr int kClosingItemCount = 2;

// Example: max_hr 55 gives a limit of 180, and max_hr 175 gives 175.
constexpr int kHeartRateLimitFloor = 60;      // a max_hr at or below it is not used
constexpr int kDefaultHeartRateLimit = 180;
// Example: 150 W becomes step value 30.
constexpr int kPowerUnit = 5;                 // watts per step value
constexpr int kTimeUnit = 10;                 // seconds per step time value
constexpr double kTenths = 10.0;
// Example: elevation 2.0 becomes 20 + 50 = 70.
constexpr double kElevationOffset = 50.0;     // added to every elevation in tenths

// Parameter block items.
constexpr std::string_view kProgramParamsHead = "T03" "10001E";
constexpr std::string_view kTreadmillParamsHead = "T04" "10001E";
constexpr std::string_view kLogIntervalItem = "2800";  // id 28, then "00" + hex2
constexpr std::string_view kLogSizeItem = "2900";      // id 29, then "00" + hex2
constexpr std::string_view kGradientOffsetItem = "530032";
constexpr std::string_view kParameterOnlyHead = "T06";
constexpr std::string_view kLogIntervalId = "28";
constexpr std::string_view kLogSizeId = "29";
constexpr std::string_view kParameterOnlyProgram = "100003";
constexpr std::string_view kTotalTimeId = "01";
constexpr std::string_view kTargetHeartRateId = "15";
constexpr std::string_view kStartWattId = "11";
constexpr int kParameterOnlyLogSize = 255;

// Log interval limits and the log size above which MaxDatapoints applies.
constexpr long long kMinLogInterval = 5;
constexpr long long kMaxLogInterval = 255;
constexpr int kMaxDatapointsFromLogSize = 20;

// The block's own checksum leaves out its last characters: five for the
// program blocks, one for the parameter-only block. Nothing on the wire
// depends on it: the sender puts the frame's LineChecksum in its place.
constexpr std::size_t kProgramChecksumLeftOut = 5;
constexpr std::size_t kParameterChecksumLeftOut = 1;

// A static empty settings object stands in when the activity has none, so the returned reference
// stays valid and steps read as empty.
const webTrprogSettings& SettingsOf(const webTrProgActivity& activity) {
    static const webTrprogSettings empty;
    return activity.settings ? *activity.settings : empty;
}

// The fraction of a double dropped, kept within the range of an int (a value
// from the server can be anything).
long long Trunc(double value) {
    // NaN gives 0. Out-of-range values are clamped to the int32 bounds (1e12 gives 2147483647),
    // and the rest truncate toward zero (-3.7 gives -3).
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (value <= lo) return static_cast<long long>(lo);
    if (value >= hi) return static_cast<long long>(hi);
    return static_cast<long long>(std::trunc(value));
}

// XORs every character except the last left_out ones; a block no longer than left_out sums
// nothing. The sum goes on as Hex2, then the frame end.
std::string WithChecksum(std::string block, std::size_t left_out) {
    const std::string_view summed =
        std::string_view(block).substr(0, block.size() > left_out ? block.size() - left_out : 0);
    block += Hex2(XorOf(summed));
    block += frame::kFrameEnd;
    return block;
}

// Log interval and log size of the program blocks; MaxDatapoints may replace
// the activity's log size for good.
long long PlanLogInterval(webTrProgActivity& activity) {
    const webTrprogSettings& settings = SettingsOf(activity);
    // Total step time is rounded down to whole tens. Example: 1234 s gives 1230, and pofm 60 gives
    // 1230 / 60 = 20 after integer division, which is already within 5..255.
    const long long whole_tens = static_cast<long long>(settings.TotalStepTime()) / kTimeUnit * kTimeUnit;
    long long interval = kMinLogInterval;
    // A log size of 0 gives no interval to compute; the machine gets the
    // shortest one, as for an empty programme.
    if (settings.pofm != 0) {
        interval = whole_tens / settings.pofm;
    }
    interval = std::clamp(interval, kMinLogInterval, kMaxLogInterval);
    // Example: MaxDatapoints 100 with pofm 60 gives 1230 / 100 = 12, which is not clamped. pofm
    // becomes 100, so callers that read settings.pofm after this call send 100 as the log size.
    if (MaxDatapoints > 0 && settings.pofm > kMaxDatapointsFromLogSize) {
        interval = whole_tens / MaxDatapoints;
        if (activity.settings) {
            activity.settings->pofm = MaxDatapoints;
        }
    }
    return interval;
}

std::string ProgramParameters(std::string_view head, long long interval, int log_size) {
    std::string text(head);
    text += kLogIntervalItem;
    text += Hex2(interval);
    text += kLogSizeItem;
    text += Hex2(log_size);
    return text;
}

std::string HeartRateHead(const webPerson& person) {
    // Exactly 60 counts as unset.
    const int limit = person.max_hr > kHeartRateLimitFloor ? person.max_hr : kDefaultHeartRateLimit;
    std::string head(kHeartRateHeadId);
    head += Hex2(limit);
    head += kHeartRateHeadTail;
    head += kHeartRateSecondItem;
    return head;
}

std::string BikeStep(std::string_view id, const webTrprogSet& step) {
    std::string item(id);
    // Example: 150 W, 80 rpm and 120 s give Hex2 of 30, 80 and 12.
    item += Hex2(Trunc(step.res_or_elevation) / kPowerUnit);
    item += Hex2(Trunc(step.rpm_or_speed));
    item += Hex2(step.time / kTimeUnit);
    return item;
}

std::string TreadmillStep(const webTrprogSet& step) {
    std::string item(kTreadmillStepId);
    // Speed is sent in tenths: 8.5 gives 85.
    item += Hex2(Trunc(step.rpm_or_speed * kTenths));
    item += Hex2(Trunc(step.res_or_elevation * kTenths + kElevationOffset));
    item += Hex2(step.time / kTimeUnit);
    return item;
}

std::string StepperStep(const webTrprogSet& step) {
    std::string item(kStepperStepId);
    // Rate is sent in tenths; the filler takes the place of the second value in the bike step
    // layout.
    item += Hex2(Trunc(step.rate * kTenths));
    item += kStepperStepFiller;
    item += Hex2(step.time / kTimeUnit);
    return item;
}

// "S", the item count, the head, the items and the closing items.
std::string ProgramBlock(const webPerson& person, bool heart_rate_head, const std::vector<std::string>& items) {
    const int head_items = heart_rate_head ? kHeartRateHeadItems : kPlainHeadItems;
    std::string block(1, kProgramBlockLetter);
    // The count covers the head and closing items too. Example: 3 steps with the plain head give 3
    // + 1 + 2 = 6.
    block += Hex2(static_cast<long long>(items.size()) + head_items + kClosingItemCount);
    if (heart_rate_head) {
        block += HeartRateHead(person);
    } else {
        block += kPlainHead;
    }
    for (const std::string& item : items) {
        block += item;
    }
    block += kClosingItems;
    return block;
}

std::string_view BikeStepId(bool hr_abort) { return hr_abort ? kBikeStepIdHeartRate : kBikeStepId; }

std::string PlainProgramFrame(const webPerson& person, webTrProgActivity& activity) {
    // Called before pofm is read below, so a log size replaced by MaxDatapoints is the one sent.
    const long long interval = PlanLogInterval(activity);
    const webTrprogSettings& settings = SettingsOf(activity);
    std::vector<std::string> items;
    for (const auto& step : settings.steps) {
        items.push_back(BikeStep(BikeStepId(settings.HR_abort), *step));
    }
    return WithChecksum(ProgramBlock(person, settings.HR_abort, items) +
                            ProgramParameters(kProgramParamsHead, interval, settings.pofm),
                        kProgramChecksumLeftOut);
}

bool StepsEqual(const webTrprogSet& a, const webTrprogSet& b) {
    // Heart-rate and rate fields are not compared; the doubles must match exactly.
    return a.res_or_elevation == b.res_or_elevation && a.rpm_or_speed == b.rpm_or_speed && a.time == b.time;
}

}  // namespace

bool ProgramSetsEqual(const webTrprogSettings& settings, std::size_t i, std::size_t j, int open_repeat_count) {
    const auto& s = settings.steps;
    // Out-of-range indices never match.
    if (i >= s.size() || j >= s.size()) {
        return false;
    }
    // With no repeat open and a step after j, the pair starting at i must equal the pair starting
    // at j. Otherwise the single steps i and j are compared.
    if (open_repeat_count == 0 && j + 1 < s.size()) {
        return StepsEqual(*s[i], *s[j]) && i + 1 < s.size() && StepsEqual(*s[i + 1], *s[j + 1]);
    }
    return StepsEqual(*s[i], *s[j]);
}

std::string BuildProgramFrame(const webPerson& person, webTrProgActivity& activity) {
    // Longer programmes fold repeated step pairs into loops.
    if (SettingsOf(activity).steps.size() > kMaxPlainProgramSteps) {
        return BuildRepeatedProgramFrame(person, activity);
    }
    return PlainProgramFrame(person, activity);
}

std::string BuildRepeatedProgramFrame(const webPerson& person, webTrProgActivity& activity) {
    // A short programme goes out plain, as from BuildProgramFrame.
    if (SettingsOf(activity).steps.size() <= kMaxPlainProgramSteps) {
        return PlainProgramFrame(person, activity);
    }
    const long long interval = PlanLogInterval(activity);
    const webTrprogSettings& settings = SettingsOf(activity);
    const auto& s = settings.steps;
    const std::size_t n = s.size();
    const std::string_view step_id = BikeStepId(settings.HR_abort);
    const std::string_view loop_id = settings.HR_abort ? kLoopStartIdHeartRate : kLoopStartId;

    std::vector<std::string> items;
    auto plain = [&](std::size_t k) { items.push_back(BikeStep(step_id, *s[k])); };
    auto loop = [&](std::size_t c, int repeats) {
        items.push_back(BikeStep(loop_id, *s[c]));
        items.push_back(BikeStep(step_id, *s[c + 1]));
        items.push_back(std::string(kLoopEndId) + Hex2(repeats) + std::string(kLoopEndTail));
    };
    auto res = [&](std::size_t k) { return s[k]->res_or_elevation; };

    // The pair values a group is made of; equal values fold only pairs of 0.
    double f = res(1);
    double g = res(2);
    if (f == g) {
        f = 0;
        g = 0;
    }
    int open_repeats = 0;       // B
    std::size_t group = 0;      // C
    bool match = false;         // M, carried from step to step

    // Step 0 always goes out plain. Example: resistances 50, 200, 100, 200, 100, 50 (n 6, f 200, g
    // 100). m 1 matches the pair at 3, so group 1 opens with m now 3. m 3 matches group 1 by
    // values, rpm and time, so the repeats become 2 and m becomes 5. m 5 has no pair after it, so
    // loop(1, 2) and then plain(5) go out.
    plain(0);
    std::size_t m = 1;
    while (m < n) {
        if (m + 2 < n) {
            if (ProgramSetsEqual(settings, m, m + 2, open_repeats)) {
                match = true;
            } else if (res(m) == f && res(m + 1) == g && group > 0 && s[m]->rpm_or_speed == s[group]->rpm_or_speed) {
                match = s[m]->time == s[group]->time;
            }
        } else if (m + 2 == n) {
            // The last two steps close the group only when they hold the pair's values.
            match = res(m) == f && res(m + 1) == g;
        } else {
            match = false;
        }

        if (match && m + 1 < n && res(m) == f && res(m + 1) == g) {
            if (open_repeats == 0) {
                group = m;
            }
            ++open_repeats;
            // The programme ends on a pair: one repeat goes out as two plain steps, more as a
            // loop.
            if (m + 2 == n) {
                if (open_repeats == 1) {
                    plain(m);
                    plain(m + 1);
                } else {
                    loop(group, open_repeats);
                }
                break;
            }
            m += 2;
        } else {
            // A single repeat is not worth a loop, so its two steps go out plain.
            if (open_repeats == 1) {
                plain(group);
                plain(group + 1);
            } else if (open_repeats > 1) {
                loop(group, open_repeats);
            }
            plain(m);
            // Once a group has closed, the next group may fold only pairs of zero resistances.
            if (open_repeats >= 1) {
                open_repeats = 0;
                f = 0;
                g = 0;
            }
            ++m;
        }
    }
    return WithChecksum(ProgramBlock(person, settings.HR_abort, items) +
                            ProgramParameters(kProgramParamsHead, interval, settings.pofm),
                        kProgramChecksumLeftOut);
}

std::string BuildTreadmillProgramFrame(const webPerson& person, webTrProgActivity& activity) {
    const long long interval = PlanLogInterval(activity);
    const webTrprogSettings& settings = SettingsOf(activity);
    std::vector<std::string> items;
    for (const auto& step : settings.steps) {
        items.push_back(TreadmillStep(*step));
    }
    // The treadmill always uses the heart-rate head. The gradient item comes after the parameters
    // but before the checksum, so it is part of the block the checksum is added to.
    return WithChecksum(ProgramBlock(person, true, items) +
                            ProgramParameters(kTreadmillParamsHead, interval, settings.pofm) +
                            std::string(kGradientOffsetItem),
                        kProgramChecksumLeftOut);
}

std::string BuildStepperProgramFrame(const webPerson& person, webTrProgActivity& activity) {
    const long long interval = PlanLogInterval(activity);
    const webTrprogSettings& settings = SettingsOf(activity);
    std::vector<std::string> items;
    for (const auto& step : settings.steps) {
        items.push_back(StepperStep(*step));
    }
    // The stepper also always uses the heart-rate head, with the same parameter head as the bike
    // programmes.
    return WithChecksum(ProgramBlock(person, true, items) +
                            ProgramParameters(kProgramParamsHead, interval, settings.pofm),
                        kProgramChecksumLeftOut);
}

std::string BuildParameterFrame(const webPerson&, const webTrProgActivity& activity, int protocol_version) {
    const webTrprogSettings& settings = SettingsOf(activity);
    long long interval = settings.measure_interval;
    long long size = kParameterOnlyLogSize;
    // Example: time_in_zone 1805 with MaxDatapoints 100 gives 1800 / 100 = 18 as the interval and
    // 100 as the size, in place of measure_interval and 255.
    if (MaxDatapoints > 0) {
        interval = static_cast<long long>(settings.time_in_zone) / kTimeUnit * kTimeUnit / MaxDatapoints;
        size = MaxDatapoints;
    }
    // Long-head protocols take the total time in seconds; others take it in tens, so 1805 becomes
    // 180.
    const long long total_time =
        IsLongHeadProtocol(protocol_version) ? settings.time_in_zone : settings.time_in_zone / kTimeUnit;
    std::string block(kParameterOnlyHead);
    block += kLogIntervalId;
    block += Hex4(interval);
    block += kLogSizeId;
    block += Hex4(size);
    block += kParameterOnlyProgram;
    block += kTotalTimeId;
    block += Hex4(total_time);
    block += kTargetHeartRateId;
    block += Hex4(settings.target_hr);
    block += kStartWattId;
    block += Hex4(settings.starting_watt);
    return WithChecksum(block, kParameterChecksumLeftOut);
}
