// Reads the day's training programmes into the member's current programme.
#include "engine/readers/Trainingprogramparser.h"

#include <stdexcept>

#include "engine/readers/ActivityTypes.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/ReaderSupport.h"
#include "engine/readers/SettingsReaders.h"
#include "engine/settings_model/Globals.h"

using namespace readers_detail;

namespace {

// Compared with ==, so a "fast_mode" of 1 or 3 reads as false, as does an absent one that reads as
// 0.
constexpr int kFastModeValue = 2;  // "fast_mode" 2 is the fast mode; others are not

// How this reader takes the settings keys that the visit reader takes otherwise.
constexpr SettingsRules kProgrammeSettings{
    .cadence_hr_abort = KeyRule::Optional,
    .cadence_hr_abort_default = true,
    .cadence_step_hr = KeyRule::Optional,
    .floor_required_pofm = true,
    .stepper_pofm = KeyRule::Optional,
    .stepper_steps_required = true,
    .increments_share_guard = true,
    .parameter_only_keys = KeyRule::Optional,
    .resistance_first = false,
};

// An active activity of a current programme; none for an activity that does
// not belong in the programme.
std::unique_ptr<webTrProgActivity> ReadActivity(const JsonNode& element)
{
    using namespace activity_type;
    auto activity = std::make_unique<webTrProgActivity>();
    activity->SetName(JsonText(Child(element, "activity_name")));
    activity->activity = JsonInt(Child(element, "activity"));

    int machine_id = 0;
    int manufacturer = 0;
    // The type is not read from the element: it comes from the activity code, and machine_id and
    // manufacturer are filled through the out parameters.
    activity->activity_type = FindMachineForActivity(JsonInt(Child(element, "activity")), machine_id, manufacturer);
    activity->machine_id = machine_id;
    activity->manufacturer = manufacturer;

    const int type = activity->activity_type;
    // The type picks the settings reader. A stepper without "settings" is kept with no settings
    // record, where the visit reader drops it. Types with no branch are kept without settings, and
    // only kSkipped yields none.
    if (IsCadenceAndResistance(type))
        activity->settings = ReadCadenceSettings(Child(element, "settings"), kProgrammeSettings);
    else if (type == kTreadmill)
        activity->settings = ReadTreadmillSettings(Child(element, "settings"), kProgrammeSettings);
    else if (type == kStepper && HasChild(element, "settings"))
        activity->settings = ReadStepperSettings(Child(element, "settings"), kProgrammeSettings);
    else if (type == kParameterOnly)
        activity->settings = ReadParameterOnlySettings(Child(element, "settings"), kProgrammeSettings);
    else if (type == kSkipped)
        return nullptr;
    return activity;
}

std::unique_ptr<webTrProg> ReadProgram(const JsonNode& element)
{
    auto program = std::make_unique<webTrProg>();
    program->id = JsonInt(Child(element, "id"));
    program->SetName(JsonText(Child(element, "name")));
    program->training_category = JsonInt(Child(element, "training_category"));
    program->active = JsonBool(Child(element, "active"));
    program->current = JsonBool(Child(element, "current"));
    program->facility = JsonInt(Child(element, "facility"));
    program->fast_mode = JsonInt(Child(element, "fast_mode")) == kFastModeValue;

    const JsonNode& activities = Child(element, "activities");
    for (std::size_t i = 0; i < ChildCount(activities); ++i) {
        const JsonNode& activity = ChildAt(activities, i);
        // Inactive activities are passed over before ReadActivity, so their settings are never
        // read and cannot fail the read.
        if (!JsonBool(Child(activity, "active")))
            continue;
        // A null result (a skipped type) leaves the activity out of the programme.
        if (auto read = ReadActivity(activity))
            program->activities.push_back(std::move(read));
    }
    return program;
}

}  // namespace

bool ParseTrainingPrograms(webPerson* current_person, const JsonNode& answer)
{
    const std::size_t count = ChildCount(answer);
    // An empty answer returns false before anything is read, so the person's programme stays as it
    // was.
    if (count == 0)
        return false;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const JsonNode& element = ChildAt(answer, i);
            // Elements that are not current are skipped. Each current one replaces the one before,
            // so with two current elements the second is kept.
            if (!JsonBool(Child(element, "current")))
                continue;
            // The programme is read before the person is checked, so a null person fails only on a
            // current element.
            auto program = ReadProgram(element);
            if (!current_person)
                throw std::runtime_error("no member to take the programme");
            current_person->current_program = std::move(program);
        }
        // True also when no element is current; the person's programme is then untouched.
        return true;
    } catch (const std::exception& error) {
        // A programme stored from an earlier element before the failure stays with the person.
        LogUnreadable("Training programmes", error);
    } catch (...) {
        LogUnreadable("Training programmes");
    }
    // Reached after either catch, so every failed read writes this line.
    DebugLine(DebugMemo::ServerData, L"Error parsing training program!");
    return false;
}

bool ParseTrainingProgramsText(webPerson* current_person, std::string_view answer_text)
{
    const auto answer = ParseAnswer("Training programmes", answer_text);
    // A text that does not parse gives false without calling the reader, leaving the person alone.
    return answer && ParseTrainingPrograms(current_person, *answer);
}
