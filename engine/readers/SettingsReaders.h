// The settings records of the activity types that carry one (machine steps,
// treadmill, stepper, parameter-only block), read for both the programme and
// the visit reader. The two readers treat some keys differently; the rules
// name those differences, everything else is read alike.
// Internal to engine/readers.
#pragma once

#include <memory>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/json/Json.h"

namespace readers_detail {

// How a key that the readers treat differently is read.
enum class KeyRule {
    Required,         // absent or unreadable: the whole read fails
    Optional,         // absent: the default; unreadable: the whole read fails
    GuardedOptional,  // absent or unreadable: the default
};

struct SettingsRules {
    // Types 13, 15, 16, 17: "HR_abort" and its default, a step's "HR"
    // (default 120 unless required).
    KeyRule cadence_hr_abort;
    bool cadence_hr_abort_default;
    KeyRule cadence_step_hr;
    // Whether a required "pofm" (types 13 to 17) below 1 becomes 10; the
    // stepper's optional one always does.
    bool floor_required_pofm;
    KeyRule stepper_pofm;
    // Stepper settings without "steps": a failed read, or no steps.
    bool stepper_steps_required;
    // A treadmill step's "up_inc_speed" and "up_inc_elevation": one guard for
    // both (an unreadable one gives both their defaults) or one each.
    bool increments_share_guard;
    // The four keys of the parameter-only block.
    KeyRule parameter_only_keys;
    // A step's resistance/elevation read before its rpm/speed (only which
    // missing key the log names depends on it).
    bool resistance_first;
};

// Types 13, 15, 16 and 17: bike, upper body, cross trainer, recumbent bike.
std::unique_ptr<webTrprogSettings> ReadCadenceSettings(const JsonNode& settings, const SettingsRules& rules);
// Type 14.
std::unique_ptr<webTrprogSettings> ReadTreadmillSettings(const JsonNode& settings, const SettingsRules& rules);
// Type 47.
std::unique_ptr<webTrprogSettings> ReadStepperSettings(const JsonNode& settings, const SettingsRules& rules);
// Type 59.
std::unique_ptr<webTrprogSettings> ReadParameterOnlySettings(const JsonNode& settings, const SettingsRules& rules);

}  // namespace readers_detail
