// Reads a visit answer into a member's current visit.
#include "engine/readers/Visitparser.h"

#include "engine/readers/ActivityTypes.h"
#include "engine/readers/ReaderSupport.h"
#include "engine/readers/SettingsReaders.h"
#include "engine/settings_model/Globals.h"

using namespace readers_detail;

// Optional keys of a visit never end the read (GuardedOptional): a value that
// cannot be read gives the default like an absent key.

namespace {

// How this reader takes the settings keys that the programme reader takes otherwise.
constexpr SettingsRules kVisitSettings{
    .cadence_hr_abort = KeyRule::Required,
    .cadence_hr_abort_default = false,
    .cadence_step_hr = KeyRule::Required,
    .floor_required_pofm = false,
    .stepper_pofm = KeyRule::GuardedOptional,
    .stepper_steps_required = false,
    .increments_share_guard = false,
    .parameter_only_keys = KeyRule::GuardedOptional,
    .resistance_first = true,
};

// A stored settings object is copied and later written out by code that
// recurses per level; real ones nest three levels (settings, steps, step).
constexpr std::size_t kMaxSettingsDepth = 32;

// The settings record of an activity of the given type, read from the
// element's "settings"; none for types without settings. Sets `keep` to
// false for an activity that does not belong in the visit.
std::unique_ptr<webTrprogSettings> ReadSettings(const JsonNode& element, int type, bool& keep)
{
    using namespace activity_type;
    keep = true;
    std::unique_ptr<webTrprogSettings> record;
    if (IsCadenceAndResistance(type)) {
        record = ReadCadenceSettings(Child(element, "settings"), kVisitSettings);
    } else if (type == kTreadmill) {
        record = ReadTreadmillSettings(Child(element, "settings"), kVisitSettings);
    } else if (type == kStepper || type == kParameterOnly) {
        // Without settings these activities have nothing to send to a machine.
        if (!HasChild(element, "settings")) {
            keep = false;
            return nullptr;
        }
        const JsonNode& settings = Child(element, "settings");
        record = type == kStepper ? ReadStepperSettings(settings, kVisitSettings)
                                 : ReadParameterOnlySettings(settings, kVisitSettings);
    } else if (type == kSkipped) {
        keep = false;
        return nullptr;
    } else {
        return nullptr;
    }
    // The result body of the machine sends this object back as received.
    const JsonNode& received = Child(element, "settings");
    if (NestsDeeperThan(received, kMaxSettingsDepth))
        throw JsonError("\"settings\" nested too deeply");
    record->SetSettingsNode(ShareJsonNode(received));
    return record;
}

std::unique_ptr<webTrProgActivity> ReadActivity(const JsonNode& element)
{
    auto activity = std::make_unique<webTrProgActivity>();
    activity->SetName(JsonText(Child(element, "activity_name")));
    activity->SetStatus(JsonText(Child(element, "status")));
    activity->activity = JsonInt(Child(element, "activity"));
    activity->training_activity = JsonInt(Child(element, "training_activity"));
    activity->id = JsonInt(Child(element, "id"));

    int machine_id = 0;
    int manufacturer = 0;
    activity->activity_type = FindMachineForActivity(JsonInt(Child(element, "activity")), machine_id, manufacturer);
    activity->machine_id = machine_id;
    activity->manufacturer = manufacturer;

    bool keep = true;
    activity->settings = ReadSettings(element, activity->activity_type, keep);
    return keep ? std::move(activity) : nullptr;
}

std::unique_ptr<webVisit> ReadVisit(const JsonNode& node)
{
    auto visit = std::make_unique<webVisit>();
    visit->id = JsonInt(Child(node, "id"));
    visit->visit_type = JsonInt(Child(node, "visit_type"));
    visit->facility = JsonInt(Child(node, "facility"));
    // A server may nest the member it names: its "id" is the member.
    const JsonNode& user = Child(node, "user");
    visit->user = JsonInt(user.is_object() && HasChild(user, "id") ? Child(user, "id") : user);
    visit->SetLogin(JsonText(Child(node, "login")));
    visit->SetLogout(JsonTextUtf8(Child(node, "logout")));
    visit->training_program = JsonInt(Child(node, "training_program"));

    // A value that is neither an array nor an object holds no activities.
    const JsonNode& activities = Child(node, "activities");
    for (std::size_t i = 0; i < ChildCount(activities); ++i) {
        if (auto activity = ReadActivity(ChildAt(activities, i)))
            visit->activities.push_back(std::move(activity));
    }
    return visit;
}

}  // namespace

bool ParseVisit(const JsonNode& visit_node, bool is_new_visit, webPerson& person)
{
    if (is_new_visit)
        person.current_visit.reset();
    try {
        // Handed over only when read whole; a partly read visit goes with the unique_ptr.
        person.current_visit = ReadVisit(visit_node);
        return true;
    } catch (const std::exception& error) {
        LogUnreadable("Visit", error);
        return false;
    } catch (...) {
        LogUnreadable("Visit");
        return false;
    }
}

bool VisitOfAnotherMember(const webVisit& visit, int member_id)
{
    return visit.user != 0 && visit.user != member_id;
}

bool ParseVisitText(std::string_view visit_text, bool is_new_visit, webPerson& person)
{
    const auto visit_node = ParseAnswer("Visit", visit_text);
    return visit_node && ParseVisit(*visit_node, is_new_visit, person);
}
