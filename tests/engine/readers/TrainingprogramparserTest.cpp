// The training programme reader: the day's current programme with its active
// activities, settings and steps into the member.
#include "engine/readers/Trainingprogramparser.h"

#include "tests/engine/readers/ReaderTestSupport.h"

namespace {

using namespace reader_test;

// Each test starts from the reset process state of ReadersTest, then loads the test server's
// activity and machine tables. The reader looks each activity's type and machine up in those
// tables.
class TrainingprogramparserTest : public ReadersTest {
protected:
    void SetUp() override
    {
        // The base reset runs before the tables are filled, so the tables are loaded on top of
        // start values and not cleared afterwards.
        ReadersTest::SetUp();
        LoadTestServerTables();
    }
    // Member handed to the reader by the tests that need one. gtest builds a new fixture for each
    // test, so it starts with no programme.
    webPerson person_;

    // Wraps the given activity objects in a one-element answer whose programme is current, with id
    // 900 and fast_mode 1. The argument is spliced in as raw JSON, so several activities are
    // passed comma-separated.
    static std::string Program(const std::string& activities)
    {
        return R"([{"current": true, "id": 900, "name": "Monday", "training_category": 2, "active": true,
                    "facility": 3, "fast_mode": 1, "activities": [)" +
               activities + "]}]";
    }
    // Builds one active activity named "a". With a null settings pointer the "settings" key is
    // left out entirely, which is not the same as a JSON null. For example, Activity(3, "{}")
    // gives {"active": true, "activity_name": "a", "activity": 3, "settings": {}}.
    static std::string Activity(int activity, const char* settings)
    {
        std::string text = R"({"active": true, "activity_name": "a", "activity": )" + std::to_string(activity);
        if (settings)
            text += std::string(R"(, "settings": )") + settings;
        return text + "}";
    }
};

// A programme carrying only an id. It is put into the member beforehand so a case can tell whether
// the reader replaced it.
std::unique_ptr<webTrProg> ProgramWithId(int id)
{
    auto program = std::make_unique<webTrProg>();
    program->id = id;
    return program;
}

struct ProgramsCase {
    const char* fixture;
    bool result;
    const wchar_t* debug_line;  // nullptr: none
    int program_id;             // of current_program afterwards (the member had programme 1)
    // Printed with any failing expectation to name the case.
    const char* shows;
};

// Every fixture is read into a member already holding programme 1. On a failed read, a program_id
// of 900 shows the first current programme was handed over before the failure, while 1 shows
// nothing was replaced.
TEST_F(TrainingprogramparserTest, TableOfAnswers)
{
    const ProgramsCase cases[] = {
        {"programs/valid.json", true, nullptr, 900, "one current programme of two"},
        {"programs/missing_current.json", false, L"Error parsing training program!", 900,
         "an element without \"current\" fails after the first was taken"},
        {"programs/wrong_type.json", false, L"Error parsing training program!", 1, "type-13 settings that are a number"},
        {"programs/second_fails.json", false, L"Error parsing training program!", 900,
         "the second current element fails: the first stays"},
        {"programs/null.json", false, nullptr, 1, "a null answer has no element"},
        {"programs/empty.json", false, nullptr, 1, "an empty array: no line"},
        {"programs/not_json.txt", false, nullptr, 1, "a text that is no JSON"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so each case sees only its own lines. Its destructor removes
        // the sink before the next iteration installs another.
        DebugCapture desktop;
        // Re-seeded each case because an earlier case may have left programme 900 in place.
        person_.current_program = ProgramWithId(1);
        EXPECT_EQ(ParseTrainingProgramsText(&person_, Fixture(c.fixture)), c.result) << c.shows;
        ASSERT_NE(person_.current_program, nullptr) << c.shows;
        EXPECT_EQ(person_.current_program->id, c.program_id) << c.shows;
        // Either exactly one ServerData line or none. The null, empty and non-JSON answers fail
        // silently.
        const auto expected_lines = c.debug_line ? std::vector<std::wstring>{c.debug_line} : std::vector<std::wstring>{};
        EXPECT_EQ(desktop.Lines(DebugMemo::ServerData), expected_lines) << c.shows;
        // None of these answers fills the member's list of programmes.
        EXPECT_TRUE(person_.programs.empty()) << c.shows;
    }
}

TEST_F(TrainingprogramparserTest, ValidProgramme)
{
    // Same reader fed already-parsed JSON, into a member with no programme before.
    ASSERT_TRUE(ParseTrainingPrograms(&person_, FixtureJson("programs/valid.json")));
    const webTrProg& program = *person_.current_program;
    EXPECT_EQ(program.id, 900);
    EXPECT_EQ(program.name, L"Monday");
    EXPECT_EQ(program.training_category, 2);
    EXPECT_TRUE(program.active);
    EXPECT_TRUE(program.current);
    EXPECT_EQ(program.facility, 3);
    EXPECT_TRUE(program.fast_mode);

    // The inactive activity and the type-10 one are left out.
    ASSERT_EQ(program.activities.size(), 5u);
    // Activities keep the answer's order. Activity 1 finds type 13 and machine 101 in the table,
    // and machine 101 gives machine_id 1 and manufacturer 5.
    const webTrProgActivity& bike = *program.activities[0];
    EXPECT_EQ(bike.activity_name, L"Bike intervals");
    EXPECT_EQ(bike.activity, kBikeActivity);
    EXPECT_EQ(bike.activity_type, 13);
    EXPECT_EQ(bike.machine_id, 1);
    EXPECT_EQ(bike.manufacturer, 5);
    // A programme activity carries no id or status of its own, so both stay at their defaults.
    EXPECT_EQ(bike.id, 0);
    EXPECT_EQ(bike.status, L"");
    ASSERT_NE(bike.settings, nullptr);
    EXPECT_EQ(bike.settings->units, L"watt");
    EXPECT_EQ(bike.settings->pofm, 10);  // 0 becomes 10
    EXPECT_TRUE(bike.settings->HR_abort);
    EXPECT_EQ(*bike.settings->settings_node, JsonNode::object());  // not kept for a programme
    ASSERT_EQ(bike.settings->steps.size(), 2u);
    // Each step fills the shared fields: rpm into rpm_or_speed and res into res_or_elevation.
    const webTrprogSet& first = *bike.settings->steps[0];
    EXPECT_EQ(first.rpm_or_speed, 85.0);
    EXPECT_EQ(first.res_or_elevation, 12.0);
    EXPECT_EQ(first.time, 60);
    EXPECT_EQ(first.hr, 120);
    EXPECT_EQ(first.update, 0);
    const webTrprogSet& second = *bike.settings->steps[1];
    EXPECT_EQ(second.hr, 140);
    EXPECT_EQ(second.update, 0);  // an unreadable "update" has its own guard

    const webTrProgActivity& treadmill = *program.activities[1];
    EXPECT_EQ(treadmill.activity_type, 14);
    ASSERT_NE(treadmill.settings, nullptr);
    // Unlike 0 or -3, a pofm of 1 is kept as received.
    EXPECT_EQ(treadmill.settings->pofm, 1);
    EXPECT_FALSE(treadmill.settings->HR_abort);
    ASSERT_EQ(treadmill.settings->steps.size(), 1u);
    EXPECT_EQ(treadmill.settings->steps[0]->rpm_or_speed, 8.5);
    EXPECT_EQ(treadmill.settings->steps[0]->res_or_elevation, 1.5);
    EXPECT_EQ(treadmill.settings->steps[0]->hr, 110);
    EXPECT_EQ(treadmill.settings->steps[0]->update, 0);
    EXPECT_EQ(treadmill.settings->steps[0]->up_inc_elevation, 0.0);

    const webTrProgActivity& stepper = *program.activities[2];
    EXPECT_EQ(stepper.activity_type, 47);
    EXPECT_EQ(stepper.settings, nullptr);  // kept without settings

    const webTrProgActivity& test = *program.activities[3];
    EXPECT_EQ(test.activity_type, 59);
    ASSERT_NE(test.settings, nullptr);
    // The type-59 schema fills the four test keys; only the interval is non-zero here.
    EXPECT_EQ(test.settings->measure_interval, 5);
    EXPECT_EQ(test.settings->time_in_zone, 0);
    EXPECT_EQ(test.settings->starting_watt, 0);
    EXPECT_EQ(test.settings->target_hr, 0);

    // Activity 6 has no table entry, so type, machine and manufacturer stay 0 and no settings are
    // read. It is still kept, as the fifth entry.
    const webTrProgActivity& unknown = *program.activities[4];
    EXPECT_EQ(unknown.activity_type, 0);
    EXPECT_EQ(unknown.machine_id, 0);
    EXPECT_EQ(unknown.manufacturer, 0);
    EXPECT_EQ(unknown.settings, nullptr);
}

// Programme-level rules. With no current element the read succeeds with no programme. With two
// current ones the later wins, id 2, whose fast_mode 2.5 reads true, and whose null "activities"
// is accepted. An inactive programme is still taken. A missing "activities" key fails. So does an
// active activity lacking its name, while the inactive one before it is skipped.
TEST_F(TrainingprogramparserTest, ProgrammeLevel)
{
    struct Case {
        const char* answer;
        bool result;
        int program_id;  // 0: no programme
        bool fast_mode;
    };
    const Case cases[] = {
        {R"([{"current": false}, {"current": null}])", true, 0, false},
        {R"([{"current": true, "id": 1, "name": "A", "training_category": 0, "active": true, "facility": 0, "fast_mode": 2, "activities": []},
             {"current": true, "id": 2, "name": "B", "training_category": 0, "active": true, "facility": 0, "fast_mode": 2.5, "activities": null}])",
         true, 2, true},
        {R"([{"current": true, "id": 3, "name": "C", "training_category": 0, "active": false, "facility": 0, "fast_mode": 3, "activities": []}])",
         true, 3, false},
        {R"([{"current": true, "id": 4, "name": "D", "training_category": 0, "active": true, "facility": 0, "fast_mode": 0}])",
         false, 0, false},
        {R"([{"current": true, "id": 5, "name": "E", "training_category": 0, "active": true, "facility": 0, "fast_mode": 1,
              "activities": [{"active": false}, {"active": true, "activity": 1}]}])",
         false, 0, false},
    };
    for (const auto& c : cases) {
        // A fresh member per case, so no programme carries over between answers.
        webPerson person;
        EXPECT_EQ(ParseTrainingProgramsText(&person, c.answer), c.result) << c.answer;
        if (c.program_id == 0) {
            EXPECT_EQ(person.current_program, nullptr) << c.answer;
            continue;
        }
        ASSERT_NE(person.current_program, nullptr) << c.answer;
        EXPECT_EQ(person.current_program->id, c.program_id) << c.answer;
        EXPECT_EQ(person.current_program->fast_mode, c.fast_mode) << c.answer;
    }
}

// Each case is a one-activity programme whose schema is picked by the activity's type from the
// table. For types 13, 14 and 47, a pofm of 0, a negative one, an absent one (47) or an unreadable
// one becomes 10. A value of 4294967296, too large for 32 bits, fails the whole read.
TEST_F(TrainingprogramparserTest, SettingsSchemas)
{
    struct Case {
        int activity;
        const char* settings;  // nullptr: no "settings" key
        bool result;
        int pofm;
        bool hr_abort;
        const char* shows;
    };
    const Case cases[] = {
        {kBikeActivity, R"({"units": "w", "pofm": 1, "steps": []})", true, 1, true, "type 13: HR_abort true when absent"},
        {kTreadmillActivity, R"({"units": "k", "pofm": -3, "steps": []})", true, 10, false, "type 14: false; -3 becomes 10"},
        {kTreadmillActivity, R"({"units": "k", "pofm": 2, "HR_abort": [1], "steps": []})", true, 2, false,
         "type 14: an HR_abort that is an array holds no truth"},
        {kBikeActivity, R"({"units": "w", "pofm": 1, "HR_abort": [1], "steps": []})", true, 1, false,
         "type 13: an HR_abort that is an array holds no truth"},
        {kTreadmillActivity, R"({"units": "k", "pofm": 4294967296, "steps": []})", false, 0, false,
         "type 14: a pofm beyond 32 bits has no guard"},
        {kStepperActivity, R"({"steps": []})", true, 10, false, "type 47: pofm 10 when absent"},
        {kStepperActivity, R"({"pofm": 4})", false, 0, false, "type 47 with settings needs steps"},
        {kTestActivity, nullptr, false, 0, false, "type 59 needs settings"},
        {kBikeActivity, R"({"pofm": 1, "steps": []})", false, 0, false, "type 13 needs units"},
        {kTreadmillActivity, R"({"units": "k", "pofm": 1, "steps": [{"speed": 1, "elevation": 1, "time": 1}]})", false,
         0, false, "a type-14 step needs HR"},
        {kBikeActivity, R"({"units": "w", "pofm": 1, "steps": [{"rpm": 1, "time": 1}]})", false, 0, false,
         "a type-13 step needs res"},
        {kStepperActivity, R"({"pofm": 0, "steps": []})", true, 10, false, "type 47: 0 becomes 10"},
        {kStepperActivity, R"({"pofm": {"x": 1}, "steps": []})", true, 10, false,
         "type 47: a pofm that is an object reads 0, so 10"},
        {kStepperActivity, R"({"pofm": 4294967296, "steps": []})", false, 0, false, "type 47: pofm has no guard"},
        {kTestActivity, R"({"measure_interval": [1]})", true, 0, false, "type 59: an array reads 0"},
        {kTestActivity, R"({"measure_interval": 4294967296})", false, 0, false, "type 59: its keys have no guard"},
    };
    for (const auto& c : cases) {
        webPerson person;
        // ASSERT stops at the first mismatch, because the lines below dereference settings that a
        // wrong result may not have produced.
        ASSERT_EQ(ParseTrainingProgramsText(&person, Program(Activity(c.activity, c.settings))), c.result) << c.shows;
        if (!c.result) {
            EXPECT_EQ(person.current_program, nullptr) << c.shows;
            continue;
        }
        // at(0) throws instead of reading past the end if the activity was left out.
        const webTrprogSettings& settings = *person.current_program->activities.at(0)->settings;
        EXPECT_EQ(settings.pofm, c.pofm) << c.shows;
        EXPECT_EQ(settings.HR_abort, c.hr_abort) << c.shows;
    }
}

// In this reader, up_inc_speed (read into update) and up_inc_elevation sit under one guard. An
// out-of-range up_inc_speed zeroes both values. An object up_inc_elevation zeroes only itself. A
// missing up_inc_speed leaves update at 0 while the elevation is still read.
TEST_F(TrainingprogramparserTest, TreadmillIncrementsShareOneGuard)
{
    struct Case {
        const char* step_extra;
        int update;
        double up_inc_elevation;
    };
    const Case cases[] = {
        {R"("up_inc_speed": 2, "up_inc_elevation": 0.5)", 2, 0.5},
        {R"("up_inc_speed": 4294967296, "up_inc_elevation": 0.5)", 0, 0.0},  // both fall together
        {R"("up_inc_speed": 2, "up_inc_elevation": {"x": 1})", 2, 0.0},       // an object holds no number
        {R"("up_inc_elevation": 1.5)", 0, 1.5},
    };
    for (const auto& c : cases) {
        // A treadmill step with every required key; the case's extra keys are appended after HR.
        const std::string settings = std::string(R"({"units": "k", "pofm": 1, "steps": [{"speed": 1, "elevation": 1,
            "time": 1, "HR": 100, )") + c.step_extra + "}]}";
        webPerson person;
        ASSERT_TRUE(ParseTrainingProgramsText(&person, Program(Activity(kTreadmillActivity, settings.c_str()))))
            << c.step_extra;
        const webTrprogSet& step = *person.current_program->activities.at(0)->settings->steps.at(0);
        EXPECT_EQ(step.update, c.update) << c.step_extra;
        EXPECT_EQ(step.up_inc_elevation, c.up_inc_elevation) << c.step_extra;
    }
}

TEST_F(TrainingprogramparserTest, StepperStepsAndTypeTen)
{
    // The stepper step reads rate and duration into rate and time, and units stay empty. The
    // type-10 activity behind it is dropped, and its settings, a plain text, never cause a
    // failure.
    ASSERT_TRUE(ParseTrainingProgramsText(
        &person_, Program(Activity(kStepperActivity, R"({"pofm": 3, "steps": [{"rate": 1.5, "duration": 30}]})") + ", " +
                          R"({"active": true, "activity_name": "w", "activity": 5, "settings": "ignored"})")));
    const webTrProg& program = *person_.current_program;
    ASSERT_EQ(program.activities.size(), 1u);  // type 10 is not in the programme
    const webTrprogSettings& settings = *program.activities[0]->settings;
    EXPECT_EQ(settings.pofm, 3);
    EXPECT_EQ(settings.units, L"");
    ASSERT_EQ(settings.steps.size(), 1u);
    EXPECT_EQ(settings.steps[0]->rate, 1.5);
    EXPECT_EQ(settings.steps[0]->time, 30);
}

// A null member fails with the debug line only when a current programme has to be handed over.
// With nothing current, the member is never touched and the read succeeds.
TEST_F(TrainingprogramparserTest, NoMemberToTakeTheProgramme)
{
    DebugCapture desktop;
    EXPECT_FALSE(ParseTrainingProgramsText(nullptr, Fixture("programs/valid.json")));
    EXPECT_EQ(desktop.Lines(DebugMemo::ServerData), (std::vector<std::wstring>{L"Error parsing training program!"}));
    // Nothing current: nothing to hand over, so no member is needed.
    EXPECT_TRUE(ParseTrainingProgramsText(nullptr, R"([{"current": false}])"));
}

}  // namespace
