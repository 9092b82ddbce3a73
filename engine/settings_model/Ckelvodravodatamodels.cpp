// Construction, copying and the small queries of the data-model records.
// The server time setters live in ServerTimes.cpp, the bodies in their own files.
#include "engine/settings_model/Ckelvodravodatamodels.h"

#include "engine/machine_link/Serialdataparser.h"
#include "engine/settings_model/Globals.h"

#include <limits>

namespace {

// Each element is copied through T's copy constructor into a new unique_ptr, so the copy shares no
// element with the source. Every element is dereferenced, so the source must hold no null pointer.
template <typename T>
std::vector<std::unique_ptr<T>> DeepCopy(const std::vector<std::unique_ptr<T>>& source) {
    std::vector<std::unique_ptr<T>> copy;
    copy.reserve(source.size());
    for (const auto& item : source) {
        copy.push_back(std::make_unique<T>(*item));
    }
    return copy;
}

// A default record gets its own empty JSON object, so settings_node starts non-null and the
// machine body always has a "settings" object to write.
SharedJsonNode EmptySettingsObject() {
    return std::make_shared<const JsonNode>(JsonNode::object());
}

}  // namespace

// Returns 0 for a character it does not know. SetLoginFrame reads 0 as "keep the family already
// set".
int MachineFamilyOf(char machine_type_char) {
    switch (machine_type_char) {
    case '1':
    case 'F': return kFamilyBike;
    case '6': return kFamilyTreadmill;
    case '8': return kFamilyCrossTrainer;
    case '2': return kFamilyRecumbentBike;
    case '3': return kFamilyUpperBody;
    case '5': return kFamilyStepper;
    default: return 0;
    }
}

// --- webTrprogSettings -------------------------------------------------------

webTrprogSettings::webTrprogSettings() : settings_node(EmptySettingsObject()) {}

// The steps and data points are deep-copied, but settings_node is a shared pointer to a const
// node, so the copy and the source share one JSON tree that neither can change.
webTrprogSettings::webTrprogSettings(const webTrprogSettings& other)
    : units(other.units),
      pofm(other.pofm),
      data_point_count(other.data_point_count),
      HR_abort(other.HR_abort),
      total_calories(other.total_calories),
      total_distance(other.total_distance),
      avg_hr(other.avg_hr),
      max_hr(other.max_hr),
      steps(DeepCopy(other.steps)),
      data_points(DeepCopy(other.data_points)),
      settings_node(other.settings_node),
      measure_interval(other.measure_interval),
      time_in_zone(other.time_in_zone),
      target_hr(other.target_hr),
      starting_watt(other.starting_watt),
      avg_watt(other.avg_watt),
      avg_rpm(other.avg_rpm) {}

void webTrprogSettings::SetSettingsNode(SharedJsonNode node) {
    // A record always holds an object; a null hand-over keeps the one it has.
    if (node && node != settings_node) {
        settings_node = std::move(node);
    }
}

// Example: two steps of std::numeric_limits<int>::max() each sum in long long and come back
// clamped to that maximum instead of wrapping negative.
int webTrprogSettings::TotalStepTime() const {
    // Step times come from the server: sum wide and clamp, never overflow.
    long long total = 0;
    for (const auto& step : steps) {
        total += step->time;
    }
    if (total > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (total < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(total);
}

// Returns the res_or_elevation of the first step whose running end time reaches elapsed, with the
// boundary inclusive. With steps of 60 and 60, an elapsed of 60 gives the first step, 61 gives the
// second, and 121 falls through to 0. An elapsed of 0 or less gives the first step, and no steps
// at all gives 0.
double webTrprogSettings::StepValueAt(int elapsed) const {
    long long sum = 0;
    for (const auto& step : steps) {
        sum += step->time;
        if (sum >= elapsed) {
            return step->res_or_elevation;
        }
    }
    // Past the planned end no step covers the time.
    return 0;
}

// --- activities, programmes, visits --------------------------------------------

webTrProgActivity::webTrProgActivity(const webTrProgActivity& other)
    : activity_name(other.activity_name),
      activity(other.activity),
      id(other.id),
      training_activity(other.training_activity),
      status(other.status),
      activity_type(other.activity_type),
      settings(other.settings ? std::make_unique<webTrprogSettings>(*other.settings) : nullptr),
      start_time(other.start_time),
      machine_id(other.machine_id),
      manufacturer(other.manufacturer) {}

// Programme activities are deep-copied, so changing a copied programme leaves the source
// untouched.
webTrProg::webTrProg(const webTrProg& other)
    : name(other.name),
      active(other.active),
      current(other.current),
      id(other.id),
      training_category(other.training_category),
      facility(other.facility),
      fast_mode(other.fast_mode),
      activities(DeepCopy(other.activities)) {}

webVisit::webVisit(const webVisit& other)
    : id(other.id),
      visit_type(other.visit_type),
      facility(other.facility),
      user(other.user),
      login(other.login),
      logout(other.logout),
      login_text(other.login_text),
      training_program(other.training_program),
      activities(DeepCopy(other.activities)) {}

// Only the statuses "N" and "S" count as unfinished; any other status, the empty one included,
// counts as done. A visit with no activities is all done.
bool AllActivitiesDone(const webVisit& visit) {
    for (const auto& activity : visit.activities) {
        if (activity->status == L"N" || activity->status == L"S") {
            return false;
        }
    }
    return true;
}

// --- webPerson -------------------------------------------------------------------

webPerson::webPerson(const webPerson& other)
    : first_name(other.first_name),
      last_name(other.last_name),
      id(other.id),
      is_active(other.is_active),
      membership_end_date(other.membership_end_date),
      on_hold(other.on_hold),
      has_start_time(other.has_start_time),
      has_end_time(other.has_end_time),
      start_time(other.start_time),
      end_time(other.end_time),
      visits_left(other.visits_left),
      max_hr(other.max_hr),
      weight(other.weight),
      age(other.age),
      logged_card_id(other.logged_card_id),
      logged_card_index(other.logged_card_index),
      personal_trainer(other.personal_trainer),
      current_program(other.current_program ? std::make_unique<webTrProg>(*other.current_program) : nullptr),
      current_visit(other.current_visit ? std::make_unique<webVisit>(*other.current_visit) : nullptr),
      cards(DeepCopy(other.cards)),
      login_frame(other.login_frame),
      machine_address(other.machine_address),
      frame_field(other.frame_field),
      machine_type(other.machine_type),
      last_reply(other.last_reply),
      read_time(other.read_time),
      activity_sent(other.activity_sent),
      frame_field_v3(other.frame_field_v3) {
    // programs, visits, mails, result_frame, no_program and machine_family
    // start afresh in a copy.
}

webPerson::~webPerson() {
    // The order in which the owned records go.
    programs.clear();
    current_visit.reset();
    visits.clear();
    mails.clear();
    cards.clear();
    current_program.reset();
}

bool webPerson::SetLoginFrame(const std::string& frame, int protocol_version) {
    // Fields are taken in order; a frame too short for the next one stops
    // there (what was set stays) and the login fails instead of reading past
    // the frame's end.
    login_frame = frame;
    // The positions are the frame format's own (the '$' is position 0).
    using frame::kFieldWidth;
    auto has = [&frame](std::size_t pos) { return pos + kFieldWidth <= frame.size(); };
    if (!has(frame::kAddressPos)) return false;
    machine_address = frame.substr(frame::kAddressPos, kFieldWidth);
    if (!has(frame::kHeadFieldPos)) return false;
    frame_field = frame.substr(frame::kHeadFieldPos, kFieldWidth);
    // A long-head frame carries frame_field_v3 before its machine type; a short-head frame leaves
    // frame_field_v3 as it was.
    if (!IsLongHeadProtocol(protocol_version)) {
        if (!has(frame::kMachineTypePosShort)) return false;
        machine_type = frame.substr(frame::kMachineTypePosShort, kFieldWidth);
    } else {
        if (!has(frame::kHeadField2Pos)) return false;
        frame_field_v3 = frame.substr(frame::kHeadField2Pos, kFieldWidth);
        if (!has(frame::kMachineTypePosLong)) return false;
        machine_type = frame.substr(frame::kMachineTypePosLong, kFieldWidth);
    }
    // machine_type holds its two characters here: the field was read whole.
    const int family = MachineFamilyOf(machine_type[1]);
    // An unknown machine type keeps the machine_family this record already had, so a later call
    // never resets it to 0.
    if (family != 0) {
        machine_family = family;
    }
    return true;
}

// Any index outside the card list, negative ones included, gives nullptr rather than reading out
// of range.
WebCard* webPerson::FindLoggedCard() const {
    if (logged_card_index < 0 || static_cast<std::size_t>(logged_card_index) >= cards.size()) {
        return nullptr;
    }
    return cards[static_cast<std::size_t>(logged_card_index)].get();
}

// The first activity with a matching id wins; without a current visit the answer is nullptr.
webTrProgActivity* webPerson::FindVisitActivity(int visit_activity_id) const {
    if (!current_visit) {
        return nullptr;
    }
    for (const auto& activity : current_visit->activities) {
        if (activity->id == visit_activity_id) {
            return activity.get();
        }
    }
    return nullptr;
}

bool webPerson::HasProgramForMachine() const {
    if (!current_program) {
        return false;
    }
    for (const auto& activity : current_program->activities) {
        // A programme activity matches only when both its manufacturer and its machine_id fit, so
        // activities of another manufacturer never count, whatever their machine id.
        if (activity->manufacturer == kMachineManufacturer && activity->machine_id == machine_family) {
            return true;
        }
    }
    return false;
}
