// Settings records of the settings-bearing activity types, shared by the
// programme and the visit reader.
#include "engine/readers/SettingsReaders.h"

#include <string_view>

#include "engine/readers/ReaderSupport.h"

namespace readers_detail {

namespace {

// PofmOf replaces any value below kMinimumPofm with this default: 0 or -3 become 10, while 1 stays
// 1.
constexpr int kDefaultPofm = 10;
constexpr int kMinimumPofm = 1;
constexpr bool kDefaultHrAbort = false;  // treadmill and stepper
constexpr int kDefaultStepHr = 120;      // a machine step without a pulse
constexpr int kDefaultMeasureInterval = 5;

// Required throws through Child when the key is missing. Optional gives the fallback for a missing
// key but throws on an unreadable value. GuardedOptional gives the fallback in both cases.
template <typename T, typename Read>
T ReadKey(const JsonNode& object, std::string_view key, KeyRule rule, T fallback, Read read)
{
    switch (rule) {
    case KeyRule::Required:
        return static_cast<T>(read(Child(object, key)));
    case KeyRule::Optional:
        return Optional(object, key, fallback, read);
    case KeyRule::GuardedOptional:
        break;
    }
    return GuardedOptional(object, key, fallback, read);
}

int PofmOf(int value)
{
    return value < kMinimumPofm ? kDefaultPofm : value;
}

// The key must be present. The floor applies only when floor_required_pofm is set, so a pofm of 0
// stays 0 without it.
int RequiredPofm(const JsonNode& settings, const SettingsRules& rules)
{
    const int pofm = JsonInt(Child(settings, "pofm"));
    return rules.floor_required_pofm ? PofmOf(pofm) : pofm;
}

double IntAsDouble(const JsonNode& node)
{
    return static_cast<double>(JsonInt(node));
}

// Reads a step's resistance/elevation and rpm/speed in the reader's order.
template <typename Read>
void ReadStepPair(const JsonNode& element, const SettingsRules& rules, std::string_view rpm_key,
                  std::string_view res_key, Read read, webTrprogSet& step)
{
    // Both keys are required, so the result is the same either way. The order decides only which
    // missing key's error ends the read.
    if (rules.resistance_first) {
        step.res_or_elevation = read(Child(element, res_key));
        step.rpm_or_speed = read(Child(element, rpm_key));
    } else {
        step.rpm_or_speed = read(Child(element, rpm_key));
        step.res_or_elevation = read(Child(element, res_key));
    }
}

void ReadIncrements(const JsonNode& element, const SettingsRules& rules, webTrprogSet& step)
{
    // Without the shared guard, each key falls back to 0 on its own. With it, one unreadable value
    // resets both, even the one already read.
    if (!rules.increments_share_guard) {
        step.update = GuardedOptional(element, "up_inc_speed", 0, JsonInt);
        step.up_inc_elevation = GuardedOptional(element, "up_inc_elevation", 0.0, JsonFloat);
        return;
    }
    try {
        step.update = Optional(element, "up_inc_speed", 0, JsonInt);
        step.up_inc_elevation = Optional(element, "up_inc_elevation", 0.0, JsonFloat);
    } catch (const JsonError&) {
        step.update = 0;
        step.up_inc_elevation = 0.0;
    }
}

// One step record per element of "steps", in the order of the answer.
template <typename ReadStep>
void ReadSteps(const JsonNode& steps, webTrprogSettings& record, ReadStep read_step)
{
    // A throw from any step leaves before the record is returned, so the partly filled record is
    // destroyed with it.
    for (std::size_t i = 0; i < ChildCount(steps); ++i) {
        auto step = std::make_unique<webTrprogSet>();
        read_step(ChildAt(steps, i), *step);
        record.steps.push_back(std::move(step));
    }
}

}  // namespace

// Units, pofm, steps, and each step's time are required. HR_abort and step HR follow the rules'
// key rules; a step HR defaults to 120, and update falls back to 0 on any failure.
std::unique_ptr<webTrprogSettings> ReadCadenceSettings(const JsonNode& settings, const SettingsRules& rules)
{
    auto record = std::make_unique<webTrprogSettings>();
    record->SetUnits(JsonText(Child(settings, "units")));
    record->pofm = RequiredPofm(settings, rules);
    record->HR_abort =
        ReadKey(settings, "HR_abort", rules.cadence_hr_abort, rules.cadence_hr_abort_default, JsonBool);
    ReadSteps(Child(settings, "steps"), *record, [&rules](const JsonNode& element, webTrprogSet& step) {
        ReadStepPair(element, rules, "rpm", "res", IntAsDouble, step);
        step.time = JsonInt(Child(element, "time"));
        step.hr = ReadKey(element, "HR", rules.cadence_step_hr, kDefaultStepHr, JsonInt);
        step.update = GuardedOptional(element, "update", 0, JsonInt);
    });
    return record;
}

// Unlike cadence, each step's HR is always required. HR_abort falls back to false even when its
// value is unreadable.
std::unique_ptr<webTrprogSettings> ReadTreadmillSettings(const JsonNode& settings, const SettingsRules& rules)
{
    auto record = std::make_unique<webTrprogSettings>();
    record->SetUnits(JsonText(Child(settings, "units")));
    record->pofm = RequiredPofm(settings, rules);
    record->HR_abort = GuardedOptional(settings, "HR_abort", kDefaultHrAbort, JsonBool);
    ReadSteps(Child(settings, "steps"), *record, [&rules](const JsonNode& element, webTrprogSet& step) {
        ReadStepPair(element, rules, "speed", "elevation", JsonFloat, step);
        step.time = JsonInt(Child(element, "time"));
        step.hr = JsonInt(Child(element, "HR"));
        ReadIncrements(element, rules, step);
    });
    return record;
}

std::unique_ptr<webTrprogSettings> ReadStepperSettings(const JsonNode& settings, const SettingsRules& rules)
{
    auto record = std::make_unique<webTrprogSettings>();
    // The stepper's pofm is always floored, whatever floor_required_pofm says.
    record->pofm = PofmOf(ReadKey(settings, "pofm", rules.stepper_pofm, kDefaultPofm, JsonInt));
    record->HR_abort = GuardedOptional(settings, "HR_abort", kDefaultHrAbort, JsonBool);
    // Missing steps give a record with no steps only when the rules allow it. Otherwise Child
    // throws and the read fails.
    if (!rules.stepper_steps_required && !HasChild(settings, "steps"))
        return record;
    ReadSteps(Child(settings, "steps"), *record, [](const JsonNode& element, webTrprogSet& step) {
        step.rate = JsonFloat(Child(element, "rate"));
        step.time = JsonInt(Child(element, "duration"));
    });
    return record;
}

// All four keys share one rule. measure_interval defaults to 5 and the other three to 0.
std::unique_ptr<webTrprogSettings> ReadParameterOnlySettings(const JsonNode& settings, const SettingsRules& rules)
{
    const KeyRule rule = rules.parameter_only_keys;
    auto record = std::make_unique<webTrprogSettings>();
    record->measure_interval = ReadKey(settings, "measure_interval", rule, kDefaultMeasureInterval, JsonInt);
    record->time_in_zone = ReadKey(settings, "time_in_zone", rule, 0, JsonInt);
    record->starting_watt = ReadKey(settings, "starting_watt", rule, 0, JsonInt);
    record->target_hr = ReadKey(settings, "target_hr", rule, 0, JsonInt);
    return record;
}

}  // namespace readers_detail
