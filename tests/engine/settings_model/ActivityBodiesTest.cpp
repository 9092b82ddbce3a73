// Activity result bodies for machines and treadmills: exact layouts, the
// carried step values, the dispatcher, and input the bodies cannot use.
#include "engine/settings_model/ActivityBodies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/json/Json.h"
#include "platform/text/Text.h"
#include "tests/engine/settings_model/ServerTimesTestSupport.h"

namespace {

// Converts a wide body to UTF-8 so the JSON parser and the failure messages can read it.
std::string WideToUtf8ForTest(const std::wstring& text) { return WideToUtf8(text); }

// Every body expects an end_time of exactly this instant, written in UTC with milliseconds. The
// Berlin zone that the fixture sets does not shift it, so the end time is not written in local
// time. The last argument shows up as the .045 fraction.
const TDateTime kNowUtc = EncodeDateTime(2024, 5, 1, 11, 15, 30, 45);
// The id that activity_sent names. The fixture places activity 10 before it in the visit, so the
// builder must look the activity up by id and not take the first one.
constexpr int kVisitActivityId = 11;

// Builds one record that serves as both a step and a data point. res_or_elevation is written as
// "res" in machine bodies and "elevation" in treadmill bodies, and rpm_or_speed as "rpm" or
// "speed". A step's update is written as "update" or "up_inc_speed".
std::unique_ptr<webTrprogSet> Set(int time, int hr, double res_or_elevation, double rpm_or_speed, int update = 0,
                                  double up_inc_elevation = 0) {
    auto s = std::make_unique<webTrprogSet>();
    s->time = time;
    s->hr = hr;
    s->res_or_elevation = res_or_elevation;
    s->rpm_or_speed = rpm_or_speed;
    s->update = update;
    s->up_inc_elevation = up_inc_elevation;
    return s;
}

// A member at a machine whose visit holds the activity that was sent.
class ActivityBodiesTest : public ::testing::Test {
protected:
    // The sent activity's fields reappear in every body: activity 42, training_activity 7, the
    // start time and status "F". The visit id 901 becomes "visit".
    void SetUp() override {
        member_.activity_sent = kVisitActivityId;
        member_.current_visit = std::make_unique<webVisit>();
        member_.current_visit->id = 901;
        auto other = std::make_unique<webTrProgActivity>();
        other->id = 10;
        member_.current_visit->activities.push_back(std::move(other));
        auto a = std::make_unique<webTrProgActivity>();
        a->id = kVisitActivityId;
        a->activity = 42;
        a->training_activity = 7;
        a->start_time = L"2024-05-01T11:00:00.000Z";
        a->status = L"F";
        a->activity_type = 13;
        a->settings = std::make_unique<webTrprogSettings>();
        // The raw pointer is taken before the move and stays valid only while member_ owns the
        // visit. Tests must not use it after resetting current_visit.
        activity_ = a.get();
        member_.current_visit->activities.push_back(std::move(a));
    }
    webTrprogSettings& Settings() { return *activity_->settings; }

    // The zone and the clock are replaced only for the lifetime of each test.
    ScopedTimeZone tz_{"Europe/Berlin"};
    ScopedUtcClock clock_{kNowUtc};
    webPerson member_;
    webTrProgActivity* activity_ = nullptr;
};

// Reads one integer key from every entry of results.poms. This lets a test check only the carried
// step values without matching the whole layout.
std::vector<int> UpdatesOf(const std::wstring& body, const char* key) {
    std::vector<int> values;
    const JsonNode root = ParseJson(WideToUtf8ForTest(body));
    for (const auto& point : Child(Child(root, "results"), "poms")) values.push_back(JsonInt(Child(point, key)));
    return values;
}

}  // namespace

// The machine body sends the stored settings node unchanged, with its key order, nested objects
// and nulls. The typed steps do not appear under "settings". Each pom lists HR, res, rpm, update
// and time, and a fractional rpm such as 70.5 keeps its fraction.
TEST_F(ActivityBodiesTest, MachineBodyLayout) {
    Settings().SetSettingsNode(ShareJsonNode(
        ParseJson(R"({"units":"km","pofm":20,"steps":[{"res":50,"rpm":60,"time":60,"update":1}],"custom":{"x":[1,null]}})")));
    Settings().total_calories = 120;
    Settings().total_distance = 3400;
    Settings().avg_hr = 131;
    Settings().max_hr = 160;
    Settings().avg_watt = 95;
    Settings().avg_rpm = 71;
    // There is only one step, so point 0 takes its update 4 by index, and point 1, past the last
    // step, takes the last step's update, also 4.
    Settings().steps.push_back(Set(60, 0, 50, 60, 4));
    Settings().data_points.push_back(Set(10, 120, 100, 70.5));
    Settings().data_points.push_back(Set(20, 125, 110, 72));
    EXPECT_EQ(BuildActivityJson(member_, "01"),
              L"{\"activity\":42,\"visit\":901,\"training_activity\":7,\"start_time\":\"2024-05-01T11:00:00.000Z\","
              L"\"end_time\":\"2024-05-01T11:15:30.045Z\",\"status\":\"F\","
              L"\"settings\":{\"units\":\"km\",\"pofm\":20,\"steps\":[{\"res\":50,\"rpm\":60,\"time\":60,\"update\":1}],"
              L"\"custom\":{\"x\":[1,null]}},"
              L"\"comments\":\"\",\"supervisor_comments\":\"\",\"user_comment\":\"\",\"user_comment\":\"\","
              L"\"results\":{\"total_calories\":120,\"total_distance\":3400,\"avg_hr\":131,\"max_hr\":160,"
              L"\"avg_watt\":95,\"avg_rpm\":71,\"poms\":["
              L"{\"HR\":120,\"res\":100,\"rpm\":70.5,\"update\":4,\"time\":10},"
              L"{\"HR\":125,\"res\":110,\"rpm\":72,\"update\":4,\"time\":20}]}}");
}

// Activity type 59 drops "update" from the poms. With no node set, settings is the default empty
// object "{}". Cleared start_time and status are written as empty strings, and unset totals are
// written as 0.
TEST_F(ActivityBodiesTest, TestActivityPointsHaveNoUpdate) {
    activity_->activity_type = 59;
    activity_->start_time.clear();
    activity_->status.clear();
    Settings().steps.push_back(Set(60, 0, 50, 60, 4));
    Settings().data_points.push_back(Set(15, 99, 2.5, 0.25));
    EXPECT_EQ(BuildActivityJson(member_, "02"),
              L"{\"activity\":42,\"visit\":901,\"training_activity\":7,\"start_time\":\"\","
              L"\"end_time\":\"2024-05-01T11:15:30.045Z\",\"status\":\"\",\"settings\":{},"
              L"\"comments\":\"\",\"supervisor_comments\":\"\",\"user_comment\":\"\",\"user_comment\":\"\","
              L"\"results\":{\"total_calories\":0,\"total_distance\":0,\"avg_hr\":0,\"max_hr\":0,"
              L"\"avg_watt\":0,\"avg_rpm\":0,\"poms\":[{\"HR\":99,\"res\":2.5,\"rpm\":0.25,\"time\":15}]}}");
}

// Point i carries the update of step i. A point past the last step keeps the last step's value,
// and a point with no steps gets 0. For example, steps with updates 1, 2, 3 and five points give
// 1, 2, 3, 3, 3. The points' own update 99 and up_inc_elevation 9.9 never appear. "0F" checks the
// machine key and "06" the treadmill key.
TEST_F(ActivityBodiesTest, PointsCarryTheUpdateOfTheStepWithTheirIndex) {
    struct Case {
        const char* what;
        int steps;
        int points;
        std::vector<int> updates;
    };
    const Case cases[] = {
        {"more points than steps", 3, 5, {1, 2, 3, 3, 3}},
        {"more steps than points", 5, 2, {1, 2}},
        {"no steps", 0, 2, {0, 0}},
        {"no points", 2, 0, {}},
    };
    for (const auto& c : cases) {
        Settings().steps.clear();
        Settings().data_points.clear();
        for (int i = 0; i < c.steps; ++i) Settings().steps.push_back(Set(60, 0, 0, 0, i + 1, (i + 1) * 0.5));
        for (int i = 0; i < c.points; ++i) Settings().data_points.push_back(Set(i * 10, 100, 0, 0, 99, 9.9));
        EXPECT_EQ(UpdatesOf(BuildActivityJson(member_, "0F"), "update"), c.updates) << c.what;
        EXPECT_EQ(UpdatesOf(BuildActivityJson(member_, "06"), "up_inc_speed"), c.updates) << c.what;
    }
}

// The treadmill body builds "settings" from the typed fields, and HR_abort true is written as 1.
// Its results leave out avg_watt and avg_rpm. Each pom takes up_inc_speed and up_inc_elevation
// from the step with its index: point 0 gets 1 and 0.5 from step 0, point 1 gets 0 and 0 from step
// 1, and point 2 reuses the last step.
TEST_F(ActivityBodiesTest, TreadmillBodyLayout) {
    Settings().units = L"km/h";
    Settings().pofm = 20;
    Settings().HR_abort = true;
    Settings().total_calories = 50;
    Settings().total_distance = 1200;
    Settings().avg_hr = 110;
    Settings().max_hr = 140;
    Settings().avg_watt = 999;  // not part of a treadmill body
    Settings().steps.push_back(Set(60, 120, 1.5, 8.5, 1, 0.5));
    Settings().steps.push_back(Set(120, 130, 2, 10, 0, 0));
    // Neither 85 * 0.1 nor 3 * 0.1 is an exact double, yet the expected text shows 8.5 and 0.3.
    // The number writer must therefore print the shortest form.
    Settings().data_points.push_back(Set(30, 118, 1.5, 85 * 0.1));
    Settings().data_points.push_back(Set(90, 125, 2, 3 * 0.1));
    Settings().data_points.push_back(Set(150, 128, 0, 10));
    // The stored settings object of a visit is not what a treadmill sends.
    Settings().SetSettingsNode(ShareJsonNode(ParseJson(R"({"ignored":true})")));
    EXPECT_EQ(BuildActivityJson(member_, "06"),
              L"{\"activity\":42,\"visit\":901,\"training_activity\":7,\"start_time\":\"2024-05-01T11:00:00.000Z\","
              L"\"end_time\":\"2024-05-01T11:15:30.045Z\",\"status\":\"F\","
              L"\"settings\":{\"units\":\"km/h\",\"pofm\":20,\"HR_abort\":1,\"steps\":["
              L"{\"elevation\":1.5,\"speed\":8.5,\"time\":60,\"HR\":120,\"up_inc_speed\":1,\"up_inc_elevation\":0.5},"
              L"{\"elevation\":2,\"speed\":10,\"time\":120,\"HR\":130,\"up_inc_speed\":0,\"up_inc_elevation\":0}]},"
              L"\"comments\":\"\",\"supervisor_comments\":\"\",\"user_comment\":\"\",\"user_comment\":\"\","
              L"\"results\":{\"total_calories\":50,\"total_distance\":1200,\"avg_hr\":110,\"max_hr\":140,\"poms\":["
              L"{\"elevation\":1.5,\"speed\":8.5,\"time\":30,\"HR\":118,\"up_inc_speed\":1,\"up_inc_elevation\":0.5},"
              L"{\"elevation\":2,\"speed\":0.3,\"time\":90,\"HR\":125,\"up_inc_speed\":0,\"up_inc_elevation\":0},"
              L"{\"elevation\":0,\"speed\":10,\"time\":150,\"HR\":128,\"up_inc_speed\":0,\"up_inc_elevation\":0}]}}");
}

// Default typed settings give empty units, a pofm of 0, an HR_abort of 0 and an empty steps array.
// With no steps, each point carries zeros.
TEST_F(ActivityBodiesTest, TreadmillWithoutStepsOrPoints) {
    activity_->activity_type = 59;  // the treadmill body has one form for every type
    Settings().data_points.push_back(Set(5, 90, 0, 6));
    const std::wstring body = BuildActivityJson(member_, "06");
    EXPECT_NE(body.find(L"\"settings\":{\"units\":\"\",\"pofm\":0,\"HR_abort\":0,\"steps\":[]}"), std::wstring::npos);
    EXPECT_NE(body.find(L"\"poms\":[{\"elevation\":0,\"speed\":6,\"time\":5,\"HR\":90,\"up_inc_speed\":0,"
                        L"\"up_inc_elevation\":0}]"),
              std::wstring::npos);
    Settings().data_points.clear();
    // With no points the poms array is empty and the body closes right after it.
    EXPECT_NE(BuildActivityJson(member_, "06").find(L"\"poms\":[]}}"), std::wstring::npos);
}

// The second character chooses the body. '1', 'F', '3', '8', '2' and '5' give a machine body and
// '6' a treadmill body, while lowercase 'f', '4' and '0' give nothing. The first character is
// ignored ("91"), and a text shorter than two characters gives nothing. The kind is told apart by
// "avg_watt", which only machine results contain.
TEST_F(ActivityBodiesTest, DispatchByTheSecondCharacter) {
    struct Case {
        const char* machine_type;
        const char* body;  // "machine", "treadmill" or ""
    };
    const Case cases[] = {
        {"01", "machine"}, {"0F", "machine"}, {"03", "machine"}, {"08", "machine"}, {"02", "machine"},
        {"05", "machine"}, {"91", "machine"}, {"06", "treadmill"}, {"0f", ""}, {"04", ""},
        {"00", ""},        {"1", ""},         {"", ""},
    };
    for (const auto& c : cases) {
        const std::wstring body = BuildActivityJson(member_, c.machine_type);
        const std::string kind = body.empty()                                       ? ""
                                 : body.find(L"\"avg_watt\"") != std::wstring::npos ? "machine"
                                                                                    : "treadmill";
        EXPECT_EQ(kind, c.body) << c.machine_type;
    }
}

// Each way of lacking an activity with settings gives empty text. These are an unknown sent id,
// null settings, and a member without a visit, even when a direct builder is handed an activity.
TEST_F(ActivityBodiesTest, NothingToBuildGivesEmptyText) {
    member_.activity_sent = 12345;  // no such activity in the visit
    EXPECT_EQ(BuildActivityJson(member_, "01"), L"");
    member_.activity_sent = kVisitActivityId;

    activity_->settings.reset();
    EXPECT_EQ(BuildActivityJson(member_, "01"), L"");
    EXPECT_EQ(BuildActivityJson(member_, "06"), L"");

    webPerson without_visit;
    webTrProgActivity loose;
    loose.settings = std::make_unique<webTrprogSettings>();
    EXPECT_EQ(BuildMachineActivityJson(without_visit, loose), L"");
    EXPECT_EQ(BuildTreadmillActivityJson(without_visit, loose), L"");
    EXPECT_EQ(BuildActivityJson(without_visit, "01"), L"");
}

// A copied member must still send the stored settings object, including keys the program never
// reads.
TEST_F(ActivityBodiesTest, TheKeptMemberCopySendsTheSameSettingsObject) {
    const char* settings = R"({"pofm":20,"unused_by_us":"yes","steps":[]})";
    Settings().SetSettingsNode(ShareJsonNode(ParseJson(settings)));
    auto copy = std::make_unique<webPerson>(member_);
    // Destroying the original's visit first shows that the copy's visit and settings do not point
    // into it.
    member_.current_visit.reset();  // the original goes first
    copy->activity_sent = kVisitActivityId;
    const std::wstring body = BuildActivityJson(*copy, "01");
    EXPECT_NE(body.find(L"\"status\":\"F\",\"settings\":{\"pofm\":20,\"unused_by_us\":\"yes\",\"steps\":[]},"
                        L"\"comments\""),
              std::wstring::npos)
        << WideToUtf8ForTest(body);
}
