// Reads the day's training programmes into the member's current programme.
#include "engine/readers/Trainingprogramparser.h"

#include <stdexcept>

#include "engine/readers/ActivityTypes.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/ReaderSupport.h"
#include "engine/settings_model/Globals.h"

using namespace readers_detail;

namespace {

constexpr int kFastModeValue = 2;        // "fast_mode" 2 is the fast mode; others are not
constexpr int kDefaultPofm = 10;
constexpr int kMinimumPofm = 1;
constexpr int kDefaultStepHr = 120;      // a machine step without a pulse
constexpr bool kDefaultMachineHrAbort = true;
constexpr int kDefaultMeasureInterval = 5;

int PofmOf(int value)
{
    return value < kMinimumPofm ? kDefaultPofm : value;
}

double IntAsDouble(const JsonNode& node)
{
    return static_cast<double>(JsonInt(node));
}

// Bike, upper body, cross trainer and recumbent bike.
std::unique_ptr<webTrprogSettings> ReadCadenceSettings(const JsonNode& settings)
{
    auto record = std::make_unique<webTrprogSettings>();
    record->SetUnits(JsonText(Child(settings, "units")));
    record->pofm = PofmOf(JsonInt(Child(settings, "pofm")));
    record->HR_abort = Optional(settings, "HR_abort", kDefaultMachineHrAbort, JsonBool);
    const JsonNode& steps = Child(settings, "steps");
    for (std::size_t i = 0; i < ChildCount(steps); ++i) {
        const JsonNode& element = ChildAt(steps, i);
        auto step = std::make_unique<webTrprogSet>();
        step->rpm_or_speed = IntAsDouble(Child(element, "rpm"));
        step->res_or_elevation = IntAsDouble(Child(element, "res"));
        step->time = JsonInt(Child(element, "time"));
        step->hr = Optional(element, "HR", kDefaultStepHr, JsonInt);
        step->update = GuardedOptional(element, "update", 0, JsonInt);
        record->steps.push_back(std::move(step));
    }
    return record;
}

std::unique_ptr<webTrprogSettings> ReadTreadmillSettings(const JsonNode& settings)
{
    auto record = std::make_unique<webTrprogSettings>();
    record->SetUnits(JsonText(Child(settings, "units")));
    record->pofm = PofmOf(JsonInt(Child(settings, "pofm")));
    record->HR_abort = GuardedOptional(settings, "HR_abort", false, JsonBool);
    const JsonNode& steps = Child(settings, "steps");
    for (std::size_t i = 0; i < ChildCount(steps); ++i) {
        const JsonNode& element = ChildAt(steps, i);
        auto step = std::make_unique<webTrprogSet>();
        step->rpm_or_speed = JsonFloat(Child(element, "speed"));
        step->res_or_elevation = JsonFloat(Child(element, "elevation"));
        step->time = JsonInt(Child(element, "time"));
        step->hr = JsonInt(Child(element, "HR"));
        // The two increments stand or fall together.
        try {
            step->update = Optional(element, "up_inc_speed", 0, JsonInt);
            step->up_inc_elevation = Optional(element, "up_inc_elevation", 0.0, JsonFloat);
        } catch (const JsonError&) {
            step->update = 0;
            step->up_inc_elevation = 0.0;
        }
        record->steps.push_back(std::move(step));
    }
    return record;
}

std::unique_ptr<webTrprogSettings> ReadStepperSettings(const JsonNode& settings)
{
    auto record = std::make_unique<webTrprogSettings>();
    record->pofm = PofmOf(Optional(settings, "pofm", kDefaultPofm, JsonInt));
    record->HR_abort = GuardedOptional(settings, "HR_abort", false, JsonBool);
    const JsonNode& steps = Child(settings, "steps");
    for (std::size_t i = 0; i < ChildCount(steps); ++i) {
        const JsonNode& element = ChildAt(steps, i);
        auto step = std::make_unique<webTrprogSet>();
        step->rate = JsonFloat(Child(element, "rate"));
        step->time = JsonInt(Child(element, "duration"));
        record->steps.push_back(std::move(step));
    }
    return record;
}

std::unique_ptr<webTrprogSettings> ReadParameterOnlySettings(const JsonNode& settings)
{
    auto record = std::make_unique<webTrprogSettings>();
    record->measure_interval = Optional(settings, "measure_interval", kDefaultMeasureInterval, JsonInt);
    record->time_in_zone = Optional(settings, "time_in_zone", 0, JsonInt);
    record->starting_watt = Optional(settings, "starting_watt", 0, JsonInt);
    record->target_hr = Optional(settings, "target_hr", 0, JsonInt);
    return record;
}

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
    activity->activity_type = FindMachineForActivity(JsonInt(Child(element, "activity")), machine_id, manufacturer);
    activity->machine_id = machine_id;
    activity->manufacturer = manufacturer;

    const int type = activity->activity_type;
    if (IsCadenceAndResistance(type))
        activity->settings = ReadCadenceSettings(Child(element, "settings"));
    else if (type == kTreadmill)
        activity->settings = ReadTreadmillSettings(Child(element, "settings"));
    else if (type == kStepper && HasChild(element, "settings"))
        activity->settings = ReadStepperSettings(Child(element, "settings"));
    else if (type == kParameterOnly)
        activity->settings = ReadParameterOnlySettings(Child(element, "settings"));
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
        if (!JsonBool(Child(activity, "active")))
            continue;
        if (auto read = ReadActivity(activity))
            program->activities.push_back(std::move(read));
    }
    return program;
}

}  // namespace

bool ParseTrainingPrograms(webPerson* current_person, const JsonNode& answer)
{
    const std::size_t count = ChildCount(answer);
    if (count == 0)
        return false;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const JsonNode& element = ChildAt(answer, i);
            if (!JsonBool(Child(element, "current")))
                continue;
            auto program = ReadProgram(element);
            if (!current_person)
                throw std::runtime_error("no member to take the programme");
            current_person->current_program = std::move(program);
        }
        return true;
    } catch (const std::exception& error) {
        LogUnreadable("Training programmes", error);
    } catch (...) {
        LogUnreadable("Training programmes");
    }
    DebugLine(DebugMemo::ServerData, L"Error parsing training program!");
    return false;
}

bool ParseTrainingProgramsText(webPerson* current_person, std::string_view answer_text)
{
    const auto answer = ParseAnswer("Training programmes", answer_text);
    return answer && ParseTrainingPrograms(current_person, *answer);
}
