// Reads the server's available activities into the activity tables.
//
// The answer is read into a fresh table that takes the target's place, so a
// repeated load drops activities the server no longer lists. An element that
// cannot be read is left out and named; an answer of which no element could
// be read fails and leaves the tables as they were.
#include "engine/readers/Availableactivitiesparser.h"

#include "engine/readers/DebugOutput.h"
#include "engine/readers/LeftOutEntries.h"
#include "engine/readers/ReaderSupport.h"

using namespace readers_detail;

namespace {

constexpr int kDefaultExerciseTypeId = 1;

// The activity codes of the machine families (bike 13 .. recumbent 17, stepper 47).
constexpr int kFirstMachineActivity = 13;
constexpr int kLastMachineActivity = 17;
constexpr int kStepperActivity = 47;

bool IsMachineActivity(int activity_type)
{
    return (activity_type >= kFirstMachineActivity && activity_type <= kLastMachineActivity) ||
           activity_type == kStepperActivity;
}

// "activity_definition" / "global_settings" / "ExerciseTypeID", 1 when any
// level is missing or is no object.
int ExerciseTypeIdOf(const JsonNode& all_activity)
{
    if (!HasChild(all_activity, "activity_definition"))
        return kDefaultExerciseTypeId;
    const JsonNode& definition = Child(all_activity, "activity_definition");
    if (!HasChild(definition, "global_settings"))
        return kDefaultExerciseTypeId;
    return Optional(Child(definition, "global_settings"), "ExerciseTypeID", kDefaultExerciseTypeId, JsonInt);
}

webAvailable_Activity ReadActivity(const JsonNode& element, bool list_machine_names)
{
    webAvailable_Activity record;
    record.id = JsonInt(Child(element, "id"));
    record.facility = JsonInt(Child(element, "facility"));
    record.SetPicture(JsonText(Child(element, "picture")));

    const JsonNode& all_activity = Child(element, "all_activity");
    record.activity_type = JsonInt(Child(all_activity, "activity_type"));
    record.machine = JsonInt(Child(all_activity, "machine"));
    record.machine_mode = JsonInt(Child(all_activity, "machine_mode"));

    if (list_machine_names && IsMachineActivity(record.activity_type))
        DebugLine(DebugMemo::MachineList, JsonText(Child(all_activity, "name")));

    record.SetName(!record.picture.empty() ? record.picture : JsonText(Child(all_activity, "picture")));
    record.ExerciseTypeID = ExerciseTypeIdOf(all_activity);
    return record;
}

}  // namespace

bool ParseAvailableActivities(const JsonNode& answer, AvailableActivityTable& target, std::string* why)
{
    const bool secondary = UseSecondaryServer.load(std::memory_order_relaxed);
    const bool desktop = DebugOutputEnabled();
    if (desktop)
        DebugLine(DebugMemo::MachineList, secondary ? L"Secondary Server:" : L"Primary Server:");
    const bool ofSecondServer = &target == &SecondaryAvailableActivities ||
                                (&target != &PrimaryAvailableActivities && secondary);
    const std::string list = ofSecondServer ? "Available activities of the second server" : "Available activities";

    try {
        AvailableActivityTable fresh;
        LeftOutEntries leftOut;
        const std::size_t listed = ChildCount(answer);
        for (std::size_t i = 0; i < listed; ++i) {
            const JsonNode& element = ChildAt(answer, i);
            try {
                webAvailable_Activity record = ReadActivity(element, desktop);
                // A later element with the same id replaces the earlier one.
                fresh.insert_or_assign(record.id, std::move(record));
            } catch (const JsonError& error) {
                leftOut.Add(element, i, error.what());
            }
        }
        if (listed > 0 && leftOut.Count() == listed)
            return Unreadable(list, "no entry of " + std::to_string(listed) + " could be read", why);
        leftOut.Report(list, listed);
        target = std::move(fresh);
        if (&target != &ActiveAvailableActivities)
            ActiveAvailableActivities = target;
        AvailableActivityTable& cache = secondary ? SecondaryAvailableActivities : PrimaryAvailableActivities;
        if (&cache != &target)
            cache = target;
        return true;
    } catch (const std::exception& error) {
        return Unreadable(list, error.what(), why);
    } catch (...) {
        return Unreadable(list, "", why);
    }
}

bool ParseAvailableActivitiesText(std::string_view answer_text, AvailableActivityTable& target)
{
    const auto answer = ParseAnswer("Available activities", answer_text);
    return answer && ParseAvailableActivities(*answer, target);
}
