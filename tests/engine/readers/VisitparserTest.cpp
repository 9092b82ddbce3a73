// The visit reader: one visit object into the member's current visit, the
// settings schema of each activity chosen by its type in the server tables.
#include "engine/readers/Visitparser.h"

#include "tests/engine/readers/ReaderTestSupport.h"

namespace {

using namespace reader_test;

// Loads the same tables and holds TZ at Europe/Berlin for the whole test. The member is built
// before SetUp and destroyed after TearDown, so every read sees the zone.
class VisitparserTest : public ReadersTest {
protected:
    void SetUp() override
    {
        ReadersTest::SetUp();
        LoadTestServerTables();
    }
    // Login and logout texts are shifted by this zone's offset: +2 hours in July (08:00 becomes
    // 10:00) and +1 in January (10:00 becomes 11:00).
    ScopedTimeZone zone_{"Europe/Berlin"};
};

// Former visit marker; a case checks its id to see whether the reader replaced it.
std::unique_ptr<webVisit> VisitWithId(int id)
{
    auto visit = std::make_unique<webVisit>();
    visit->id = id;
    return visit;
}

// Ids in stored order, so a single comparison checks both which activities were kept and their
// order.
std::vector<int> ActivityIds(const webVisit& visit)
{
    std::vector<int> ids;
    for (const auto& activity : visit.activities)
        ids.push_back(activity->id);
    return ids;
}

// A visit holding one activity with this definition id and "settings" text.
std::string OneActivityVisit(int activity, const std::string& settings)
{
    // Login is empty and logout null, so the times play no part. Only the activity's definition id
    // and settings vary.
    return R"({"id": 1, "visit_type": 1, "facility": 1, "user": 1, "login": "",
            "logout": null, "training_program": 0, "activities": [{"activity_name": "a", "status": "N",
            "activity": )" +
           std::to_string(activity) + R"(, "training_activity": 1, "id": 99, "settings": )" + settings + "}]}";
}

struct VisitCase {
    const char* fixture;
    bool result;
    // On a failed read with the flag set there is no visit at all, so this id is checked only in
    // the flag-clear run.
    int visit_id;  // of the current visit afterwards with the flag clear (the member had visit 1)
    const char* shows;
};

// Each answer is read twice. With the new-visit flag clear, a failure keeps visit 1. With the flag
// set, a success installs the read visit and a failure leaves current_visit null.
TEST_F(VisitparserTest, TableOfAnswers)
{
    const VisitCase cases[] = {
        {"visit/valid.json", true, 5001, "a visit with six activities"},
        {"visit/empty_activities.json", true, 5006, "no activities"},
        {"visit/missing_id.json", false, 1, "no \"id\""},
        {"visit/wrong_type.json", false, 1, "type-13 settings that are a text"},
        {"visit/bad_login.json", false, 1, "a login that is no date"},
        {"visit/step_without_speed.json", false, 1, "a treadmill step without \"speed\""},
        {"visit/null.json", false, 1, "a null answer"},
        {"visit/empty.json", false, 1, "an empty array is no visit object"},
        {"visit/not_json.txt", false, 1, "a text that is no JSON"},
    };
    for (const auto& c : cases) {
        webPerson kept;
        kept.current_visit = VisitWithId(1);
        EXPECT_EQ(ParseVisitText(Fixture(c.fixture), false, kept), c.result) << c.shows;
        ASSERT_NE(kept.current_visit, nullptr) << c.shows;
        EXPECT_EQ(kept.current_visit->id, c.visit_id) << c.shows;

        // Selected by the fixture's file suffix, so a renamed fixture would change which runs it
        // gets.
        if (std::string(c.fixture).ends_with(".txt"))
            continue;  // never reached the reader
        // With the new-visit flag the former visit is gone, whatever the outcome.
        webPerson fresh;
        fresh.current_visit = VisitWithId(1);
        // Separate member, so the flag-set run cannot see what the first run left.
        EXPECT_EQ(ParseVisitText(Fixture(c.fixture), true, fresh), c.result) << c.shows;
        if (c.result) {
            EXPECT_EQ(fresh.current_visit->id, c.visit_id) << c.shows;
        } else {
            EXPECT_EQ(fresh.current_visit, nullptr) << c.shows;
        }
    }
}

// login_text keeps the received text while login holds the shifted time. A null logout leaves 0,
// and the list of past visits stays empty.
TEST_F(VisitparserTest, VisitFieldsAndTimes)
{
    webPerson person;
    ASSERT_TRUE(ParseVisit(FixtureJson("visit/valid.json"), true, person));
    const webVisit& visit = *person.current_visit;
    EXPECT_EQ(visit.id, 5001);
    EXPECT_EQ(visit.visit_type, 1);
    EXPECT_EQ(visit.facility, 3);
    EXPECT_EQ(visit.user, 77);
    EXPECT_EQ(visit.training_program, 900);
    EXPECT_EQ(visit.login_text, L"2024-07-01 08:00:00");
    EXPECT_DOUBLE_EQ(visit.login, EncodeDateTime(2024, 7, 1, 10, 0, 0));  // UTC+2 in summer
    EXPECT_EQ(visit.logout, 0);                                          // still open
    EXPECT_TRUE(person.visits.empty());
}

// Unlike the programme, a visit drops a type-59 activity without settings instead of failing. The
// unknown type (7006) is still kept.
TEST_F(VisitparserTest, ActivitiesByType)
{
    webPerson person;
    ASSERT_TRUE(ParseVisit(FixtureJson("visit/valid.json"), false, person));
    const webVisit& visit = *person.current_visit;
    // 7004 (type 59 without settings) and 7005 (type 10) are left out.
    ASSERT_EQ(ActivityIds(visit), (std::vector<int>{7001, 7002, 7003, 7006}));

    // Definition 1 resolves through machine 101 to machine_id 1 and manufacturer 5, and
    // training_activity comes straight from the answer.
    const webTrProgActivity& bike = *visit.activities[0];
    EXPECT_EQ(bike.activity_name, L"Bike intervals");
    EXPECT_EQ(bike.status, L"N");
    EXPECT_EQ(bike.activity, kBikeActivity);
    EXPECT_EQ(bike.training_activity, 31);
    EXPECT_EQ(bike.activity_type, 13);
    EXPECT_EQ(bike.machine_id, 1);
    EXPECT_EQ(bike.manufacturer, 5);
    ASSERT_NE(bike.settings, nullptr);
    EXPECT_EQ(bike.settings->units, L"watt");
    EXPECT_EQ(bike.settings->pofm, 10);
    EXPECT_TRUE(bike.settings->HR_abort);
    ASSERT_EQ(bike.settings->steps.size(), 2u);
    EXPECT_EQ(bike.settings->steps[0]->res_or_elevation, 2.0);  // read as an integer
    EXPECT_EQ(bike.settings->steps[0]->rpm_or_speed, 80.0);
    EXPECT_EQ(bike.settings->steps[0]->time, 60);
    EXPECT_EQ(bike.settings->steps[0]->hr, 120);
    EXPECT_EQ(bike.settings->steps[0]->update, 0);
    EXPECT_EQ(bike.settings->steps[1]->rpm_or_speed, 90.0);
    // In this answer the second bike step's update is read as 1.
    EXPECT_EQ(bike.settings->steps[1]->update, 1);

    // Definition 2 resolves through machine 102 to machine_id 2.
    const webTrProgActivity& treadmill = *visit.activities[1];
    EXPECT_EQ(treadmill.status, L"S");
    EXPECT_EQ(treadmill.activity_type, 14);
    EXPECT_EQ(treadmill.machine_id, 2);
    ASSERT_NE(treadmill.settings, nullptr);
    EXPECT_FALSE(treadmill.settings->HR_abort);
    EXPECT_EQ(treadmill.settings->pofm, 20);
    ASSERT_EQ(treadmill.settings->steps.size(), 1u);
    EXPECT_EQ(treadmill.settings->steps[0]->res_or_elevation, 2.7);  // read as a float
    EXPECT_EQ(treadmill.settings->steps[0]->rpm_or_speed, 5.5);
    EXPECT_EQ(treadmill.settings->steps[0]->update, 0);
    EXPECT_EQ(treadmill.settings->steps[0]->up_inc_elevation, 0.0);

    // The stepper keeps a settings object even with no steps, taking pofm 10 and empty units.
    const webTrProgActivity& stepper = *visit.activities[2];
    EXPECT_EQ(stepper.activity_type, 47);
    EXPECT_EQ(stepper.machine_id, 6);
    ASSERT_NE(stepper.settings, nullptr);
    EXPECT_EQ(stepper.settings->pofm, 10);
    EXPECT_FALSE(stepper.settings->HR_abort);
    EXPECT_TRUE(stepper.settings->steps.empty());
    EXPECT_EQ(stepper.settings->units, L"");

    // Kept with no table entry and no settings read.
    const webTrProgActivity& unknown = *visit.activities[3];
    EXPECT_EQ(unknown.activity_type, 0);
    EXPECT_EQ(unknown.machine_id, 0);
    EXPECT_EQ(unknown.manufacturer, 0);
    EXPECT_EQ(unknown.settings, nullptr);
}

// settings_node holds the whole received object, including keys no schema reads. A copy of the
// member points at that same node.
TEST_F(VisitparserTest, SettingsObjectIsKeptAsReceivedAndSharedByCopies)
{
    const JsonNode answer = FixtureJson("visit/valid.json");
    webPerson person;
    ASSERT_TRUE(ParseVisit(answer, false, person));
    const webTrprogSettings& bike = *person.current_visit->activities[0]->settings;
    const JsonNode& received = answer["activities"][0]["settings"];
    ASSERT_NE(bike.settings_node, nullptr);
    EXPECT_EQ(*bike.settings_node, received);  // also the key no schema reads
    EXPECT_EQ(bike.settings_node->at("note"), "kept as received");

    // The copy kept for the result upload carries the same object.
    const webPerson copy(person);
    // Comparing the pointers, not their contents, shows the copy shares the node instead of
    // holding a duplicate.
    EXPECT_EQ(copy.current_visit->activities[0]->settings->settings_node, bike.settings_node);

    // The stepper's empty object is what was received, too.
    EXPECT_EQ(*person.current_visit->activities[2]->settings->settings_node, JsonNode::object());
}

// The visit rules differ from the programme's. Type 13 needs HR_abort while type 14 does not.
// Types 13 and 14 fail without settings, while types 47 and 59 are dropped. Type 10 is always
// dropped. An unknown type is kept even with settings of 17 that no schema reads.
TEST_F(VisitparserTest, SchemaDefaultsAndRequiredKeys)
{
    struct Case {
        int activity;
        const char* settings;  // nullptr: no "settings" key
        bool result;
        bool kept;
        const char* shows;
    };
    const Case cases[] = {
        {kBikeActivity, R"({"units": "w", "pofm": 1, "steps": []})", false, false, "type 13 needs HR_abort"},
        {kTreadmillActivity, R"({"units": "k", "pofm": 1, "steps": []})", true, true, "type 14 does not"},
        {kBikeActivity, nullptr, false, false, "type 13 needs settings"},
        {kTreadmillActivity, nullptr, false, false, "type 14 needs settings"},
        {kStepperActivity, nullptr, true, false, "type 47 without settings is left out"},
        {kTestActivity, nullptr, true, false, "type 59 without settings is left out"},
        {kWarmUpActivity, R"({"anything": 1})", true, false, "type 10 is always left out"},
        {kUnknownActivity, R"(17)", true, true, "settings of an unknown type are not read"},
        {kBikeActivity, R"({"units": "w", "pofm": 1, "HR_abort": false, "steps": [{"res": 1, "rpm": 1, "time": 1}]})",
         false, false, "a type-13 step needs HR"},
        {kStepperActivity, R"({"steps": [{"rate": 1.5}]})", false, false, "a stepper step needs duration"},
        {kStepperActivity, R"({"pofm": {"x": 1}, "HR_abort": [1]})", true, true,
         "unreadable optional values take their defaults"},
    };
    for (const auto& c : cases) {
        std::string activity = R"({"activity_name": "a", "status": "N", "activity": )" + std::to_string(c.activity) +
                               R"(, "training_activity": 1, "id": 99)";
        if (c.settings)
            activity += std::string(R"(, "settings": )") + c.settings;
        activity += "}";
        // A null login and an empty logout are both accepted as no time.
        const std::string visit = R"({"id": 1, "visit_type": 1, "facility": 1, "user": 1, "login": null,
            "logout": "", "training_program": 0, "activities": [)" + activity + "]}";
        webPerson person;
        ASSERT_EQ(ParseVisitText(visit, false, person), c.result) << c.shows;
        if (c.result) {
            // A true result with kept false means the read succeeded but dropped the activity.
            EXPECT_EQ(person.current_visit->activities.size(), c.kept ? 1u : 0u) << c.shows;
        }
    }
}

// A last visit read so is taken as the member's visit (no new one is opened
// in its place): objects and arrays where plain values belong read as 0,
// false or the empty text.
TEST_F(VisitparserTest, ValuesOfAnUnexpectedTypeAreConvertedNotFailed)
{
    // Objects and arrays stand in almost every plain slot; only the ids, user, login, definition
    // id and time are plain. The read still succeeds, and pofm [2] reads 0 and stays 0 for type
    // 13, with no change to 10.
    const std::string visit = R"({"id": 5010, "visit_type": {"code": 1}, "facility": [3], "user": 77,
        "login": "2024-07-01 08:00:00", "logout": {"at": null}, "training_program": {"id": 900},
        "activities": [{"activity_name": ["Bike"], "status": {"s": "N"}, "activity": )" +
                              std::to_string(kBikeActivity) +
                              R"(, "training_activity": [31], "id": 7001, "settings": {"units": {"u": "w"},
        "pofm": [2], "HR_abort": {}, "steps": [{"res": {"r": 1}, "rpm": [80], "time": 60, "HR": {}}]}}]})";
    webPerson person;
    ASSERT_TRUE(ParseVisitText(visit, false, person));
    ASSERT_NE(person.current_visit, nullptr);
    const webVisit& read = *person.current_visit;
    EXPECT_EQ(read.id, 5010);
    EXPECT_EQ(read.visit_type, 0);
    EXPECT_EQ(read.facility, 0);
    EXPECT_EQ(read.training_program, 0);
    EXPECT_EQ(read.logout, 0) << "a logout that is no text leaves the visit open";
    ASSERT_EQ(read.activities.size(), 1u);
    const webTrProgActivity& activity = *read.activities[0];
    EXPECT_EQ(activity.activity_name, L"");
    EXPECT_EQ(activity.status, L"");
    EXPECT_EQ(activity.training_activity, 0);
    EXPECT_EQ(activity.activity_type, 13);
    ASSERT_NE(activity.settings, nullptr);
    EXPECT_EQ(activity.settings->units, L"");
    EXPECT_EQ(activity.settings->pofm, 0);
    // An empty object for HR_abort reads false, not the type-13 default of true.
    EXPECT_FALSE(activity.settings->HR_abort);
    ASSERT_EQ(activity.settings->steps.size(), 1u);
    const webTrprogSet& step = *activity.settings->steps[0];
    EXPECT_EQ(step.res_or_elevation, 0.0);
    EXPECT_EQ(step.rpm_or_speed, 0.0);
    EXPECT_EQ(step.time, 60);
    EXPECT_EQ(step.hr, 0);
}

// The stepper's 0 and -3 still become 10 in the visit. Type-59 settings with no interval give 5
// and an array gives 0. 4294967296 falls back to 5 with the read succeeding, whereas the programme
// reader fails on it.
TEST_F(VisitparserTest, StepperAndParameterOnlyValues)
{
    struct Case {
        int activity;
        const char* settings;
        int pofm;
        int measure_interval;
        int time_in_zone;
    };
    const Case cases[] = {
        {kStepperActivity, R"({"pofm": 0})", 10, 0, 0},
        {kStepperActivity, R"({"pofm": -3})", 10, 0, 0},
        {kStepperActivity, R"({"pofm": 7, "HR_abort": true, "steps": [{"rate": 1.5, "duration": 30}]})", 7, 0, 0},
        {kTestActivity, R"({})", 0, 5, 0},
        {kTestActivity, R"({"measure_interval": 10, "time_in_zone": 600, "starting_watt": 50, "target_hr": 130})", 0,
         10, 600},
        {kTestActivity, R"({"measure_interval": [1], "time_in_zone": 600})", 0, 0, 600},  // an array reads 0
        {kTestActivity, R"({"measure_interval": 4294967296, "time_in_zone": 600})", 0, 5, 600},  // guarded
    };
    for (const auto& c : cases) {
        webPerson person;
        ASSERT_TRUE(ParseVisitText(OneActivityVisit(c.activity, c.settings), false, person)) << c.settings;
        ASSERT_EQ(person.current_visit->activities.size(), 1u) << c.settings;
        const webTrprogSettings& settings = *person.current_visit->activities[0]->settings;
        EXPECT_EQ(settings.pofm, c.pofm) << c.settings;
        EXPECT_EQ(settings.measure_interval, c.measure_interval) << c.settings;
        EXPECT_EQ(settings.time_in_zone, c.time_in_zone) << c.settings;
    }
    // A stepper with steps but no pofm still reads rate and duration.
    webPerson person;
    ASSERT_TRUE(ParseVisitText(OneActivityVisit(kStepperActivity, R"({"steps": [{"rate": 1.5, "duration": 30}]})"),
                               false, person));
    const auto& step = *person.current_visit->activities[0]->settings->steps.at(0);
    EXPECT_EQ(step.rate, 1.5);
    EXPECT_EQ(step.time, 30);
}

// Where the visit reads a key otherwise than the programme reader does.
TEST_F(VisitparserTest, MachinePofmAsSentAndOneGuardPerIncrement)
{
    // For types 13 and 14 the visit keeps pofm as sent, so 0 and -3 stay. Each increment has its
    // own guard, so one unreadable increment leaves the other.
    struct Case {
        int activity;
        const char* settings;
        int pofm;
        int update;
        double up_inc_elevation;
        const char* shows;
    };
    const Case cases[] = {
        {kBikeActivity, R"({"units": "w", "pofm": 0, "HR_abort": false, "steps": [{"res": 1, "rpm": 1, "time": 1,
            "HR": 100}]})", 0, 0, 0.0, "a type-13 pofm of 0 stays 0"},
        {kTreadmillActivity, R"({"units": "k", "pofm": -3, "steps": [{"speed": 1, "elevation": 1, "time": 1,
            "HR": 100, "up_inc_speed": 2, "up_inc_elevation": {"x": 1}}]})", -3, 2, 0.0,
         "a type-14 pofm of -3 stays -3; an unreadable up_inc_elevation leaves up_inc_speed"},
        {kTreadmillActivity, R"({"units": "k", "pofm": 1, "steps": [{"speed": 1, "elevation": 1, "time": 1,
            "HR": 100, "up_inc_speed": [2], "up_inc_elevation": 1.5}]})", 1, 0, 1.5,
         "an unreadable up_inc_speed leaves up_inc_elevation"},
    };
    for (const auto& c : cases) {
        webPerson person;
        ASSERT_TRUE(ParseVisitText(OneActivityVisit(c.activity, c.settings), false, person)) << c.shows;
        const webTrprogSettings& settings = *person.current_visit->activities.at(0)->settings;
        EXPECT_EQ(settings.pofm, c.pofm) << c.shows;
        const webTrprogSet& step = *settings.steps.at(0);
        EXPECT_EQ(step.update, c.update) << c.shows;
        EXPECT_EQ(step.up_inc_elevation, c.up_inc_elevation) << c.shows;
    }
}

// empty_activities.json reads as visit type 2 with its logout text "null" taken as no time. The
// second read, with the flag clear, replaces that visit with visit 2.
TEST_F(VisitparserTest, ClosedVisitAndNoneTimes)
{
    webPerson person;
    ASSERT_TRUE(ParseVisit(FixtureJson("visit/empty_activities.json"), false, person));
    EXPECT_EQ(person.current_visit->logout, 0);  // "null" as a text
    EXPECT_EQ(person.current_visit->visit_type, 2);

    ASSERT_TRUE(ParseVisitText(R"({"id": 2, "visit_type": 1, "facility": 1, "user": 1,
        "login": "2024-01-15 10:00:00", "logout": "2024-01-15 11:30:00", "training_program": 0,
        "activities": 5})",
                               false, person));
    // Winter offset: 10:00 and 11:30 become 11:00 and 12:30.
    EXPECT_DOUBLE_EQ(person.current_visit->login, EncodeDateTime(2024, 1, 15, 11, 0, 0));
    EXPECT_DOUBLE_EQ(person.current_visit->logout, EncodeDateTime(2024, 1, 15, 12, 30, 0));
    EXPECT_TRUE(person.current_visit->activities.empty());  // "activities" that is no list
}

// The bike activity is read before the treadmill step fails, yet none of it reaches the member.
// Visit 1 stays with its empty activity list.
TEST_F(VisitparserTest, NothingOfAFailedVisitRemains)
{
    webPerson person;
    person.current_visit = VisitWithId(1);
    // The bike activity reads fine before the treadmill step fails.
    EXPECT_FALSE(ParseVisit(FixtureJson("visit/step_without_speed.json"), false, person));
    EXPECT_EQ(person.current_visit->id, 1);
    EXPECT_TRUE(person.current_visit->activities.empty());
}

TEST_F(VisitparserTest, SettingsNestedBeyondReasonFailTheRead)
{
    // Settings are attached to a stepper (definition 3), whose schema accepts a settings object.
    auto visit_with_settings = [](const std::string& settings) {
        return R"({"id": 1, "visit_type": 1, "facility": 1, "user": 1, "login": null, "logout": null,
            "training_program": 0, "activities": [{"activity_name": "a", "status": "N", "activity": 3,
            "training_activity": 1, "id": 99, "settings": )" + settings + "}]}";
    };
    // Deep enough to overflow the stack of any recursive copy of the object.
    constexpr std::size_t kDepth = 200000;
    webPerson person;
    person.current_visit = VisitWithId(1);
    // 200000 opening brackets then 200000 closing ones, 400000 characters in all. The read fails
    // and visit 1 is kept.
    EXPECT_FALSE(ParseVisitText(visit_with_settings(std::string(kDepth, '[') + std::string(kDepth, ']')), false, person));
    EXPECT_EQ(person.current_visit->id, 1);

    // Nesting a real answer might still use is kept.
    const std::string nested = R"({"steps": [], "extra": {"a": {"b": {"c": [[[1]]]}}}})";
    ASSERT_TRUE(ParseVisitText(visit_with_settings(nested), false, person));
    // The kept node equals a fresh parse of the same text, so moderate nesting survives intact.
    EXPECT_EQ(*person.current_visit->activities.at(0)->settings->settings_node, ParseJson(nested));
}

}  // namespace
