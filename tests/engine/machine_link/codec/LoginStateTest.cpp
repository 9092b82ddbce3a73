// Login state and activity choice of a card login.
#include "engine/machine_link/LoginState.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "CodecFixtures.h"

namespace {

using namespace codec_test;

// Ages in the cases are milliseconds before kNow, so one hour is 3,600,000 ms.
constexpr long long kHour = 3600LL * 1000;
// Machine family of the person under test; the MachineFamily table maps '1' and 'F' to this same
// family 1.
constexpr int kBike = 1;

// One visit activity: status letter, activity type, machine family and manufacturer. Manufacturer
// defaults to 5, which FindOpenMachineActivity requires: an otherwise matching activity of
// manufacturer 9 is skipped.
struct ActivitySpec {
    const wchar_t* status;
    int type;
    int machine_id;
    int manufacturer = 5;
};

// None leaves current_visit empty, Closed gives a logout just after the login, and Open passes 0
// as the logout.
enum class VisitKind { None, Closed, Open };

struct StateCase {
    const char* what;
    bool program_for_machine;
    VisitKind visit;
    long long login_ms_before_now;  // negative: in the future
    std::vector<ActivitySpec> activities;
    int state;
};

// The programme always holds a type-14 activity for family 2, so it is never empty. It gains a
// type-13 bike activity only when program_for_machine is set. Visit activities get ids 100, 101
// and so on in list order.
webPerson MakePerson(const StateCase& c) {
    webPerson person;
    person.machine_family = kBike;
    person.current_program = std::make_unique<webTrProg>();
    // A programme activity for another machine, and one for this machine when asked.
    person.current_program->activities.push_back(MakeActivity(0, L"N", 14, 2));
    if (c.program_for_machine) {
        person.current_program->activities.push_back(MakeActivity(0, L"N", 13, kBike));
    }
    // Activities are added only when there is a visit, so they have nowhere to go for
    // VisitKind::None.
    if (c.visit != VisitKind::None) {
        const TDateTime login = MsBefore(c.login_ms_before_now);
        person.current_visit = MakeVisit(login, c.visit == VisitKind::Closed ? login + 0.01 : 0);
        int id = 100;
        for (const auto& a : c.activities) {
            person.current_visit->activities.push_back(MakeActivity(id++, a.status, a.type, a.machine_id, a.manufacturer));
        }
    }
    return person;
}

// The table's states: 1 or 3 without an open visit, 2 or 4 for an open visit aged 2 h or more, and
// 1 or 2 when the programme has work for the machine. For a young open visit: 0 when some status
// "N" activity of type 13 is for the bike, whatever its manufacturer; 3 when an upper-case "N" or
// "S" exists but none matches; 2 otherwise. In the young cases the programme does not matter.
TEST(GetLoginState, StatesFromVisitAgeProgrammeAndActivities) {
    const std::vector<ActivitySpec> todo_here = {{L"N", 13, kBike}};
    const StateCase cases[] = {
        {"no visit, programme for the machine", true, VisitKind::None, 0, {}, 1},
        {"no visit, nothing for the machine", false, VisitKind::None, 0, {}, 3},
        {"closed visit, programme for the machine", true, VisitKind::Closed, kHour, todo_here, 1},
        {"closed visit, nothing for the machine", false, VisitKind::Closed, kHour, todo_here, 3},
        {"open visit exactly 2 h old, programme", true, VisitKind::Open, 2 * kHour, todo_here, 2},
        {"open visit exactly 2 h old, no programme", false, VisitKind::Open, 2 * kHour, todo_here, 4},
        {"open visit 3 h in the future is old", false, VisitKind::Open, -3 * kHour, todo_here, 4},
        {"young by a millisecond, to do here", false, VisitKind::Open, 2 * kHour - 1, todo_here, 0},
        {"young, another manufacturer still startable", false, VisitKind::Open, kHour, {{L"N", 13, kBike, 9}}, 0},
        {"young, all done", false, VisitKind::Open, kHour, {{L"F", 13, kBike}, {L"O", 14, 2}, {L"U", 13, kBike}}, 2},
        {"young, started here but nothing to do", true, VisitKind::Open, kHour, {{L"S", 13, kBike}}, 3},
        {"young, to do on another machine", false, VisitKind::Open, kHour, {{L"N", 13, 2}}, 3},
        {"young, to do here under another code", false, VisitKind::Open, kHour, {{L"N", 14, kBike}}, 3},
        {"young, no activities", true, VisitKind::Open, kHour, {}, 2},
        {"young, lower-case status counts as done", false, VisitKind::Open, kHour, {{L"n", 13, kBike}}, 2},
        {"young, first match wins over later unfinished", false, VisitKind::Open, kHour,
         {{L"F", 13, kBike}, {L"N", 13, kBike}, {L"S", 14, 2}}, 0},
    };
    for (const auto& c : cases) {
        const webPerson person = MakePerson(c);
        EXPECT_EQ(GetLoginState(person, kActivityCodeBike, kNow), c.state) << c.what;
    }
}

// A login 2 h − 1 ms before now is young and exactly 2 h before is old. One 2 h − 1 ms ahead is
// still young, while 3 h ahead is old. A NaN login time is never young.
TEST(IsVisitYoung, MillisecondBoundary) {
    EXPECT_TRUE(IsVisitYoung(*MakeVisit(MsBefore(2 * kHour - 1)), kNow));
    EXPECT_FALSE(IsVisitYoung(*MakeVisit(MsBefore(2 * kHour)), kNow));
    EXPECT_TRUE(IsVisitYoung(*MakeVisit(MsBefore(-(2 * kHour - 1))), kNow));
    EXPECT_FALSE(IsVisitYoung(*MakeVisit(MsBefore(-3 * kHour)), kNow));
    EXPECT_FALSE(IsVisitYoung(*MakeVisit(std::numeric_limits<double>::quiet_NaN()), kNow));
}

// Startable needs an open visit younger than 2 h with a status "N" activity of the asked type.
// Machine family and manufacturer do not matter.
TEST(IsActivityStartable, OpenYoungVisitWithAToDoActivityOfThatType) {
    const struct {
        const char* what;
        VisitKind visit;
        long long age;
        ActivitySpec activity;
        bool startable;
    } cases[] = {
        {"to do, another machine", VisitKind::Open, kHour, {L"N", 13, 4}, true},
        {"to do, another manufacturer", VisitKind::Open, kHour, {L"N", 13, kBike, 0}, true},
        {"started only", VisitKind::Open, kHour, {L"S", 13, kBike}, false},
        {"another type", VisitKind::Open, kHour, {L"N", 59, kBike}, false},
        {"visit old", VisitKind::Open, 2 * kHour, {L"N", 13, kBike}, false},
        {"visit closed", VisitKind::Closed, kHour, {L"N", 13, kBike}, false},
        {"no visit", VisitKind::None, 0, {L"N", 13, kBike}, false},
    };
    for (const auto& c : cases) {
        // Builds a person with no programme activity for the machine; the trailing 0 is the unused
        // expected state.
        const webPerson person = MakePerson({c.what, false, c.visit, c.age, {c.activity}, 0});
        EXPECT_EQ(IsActivityStartable(person, 13, kNow), c.startable) << c.what;
    }
}

// Neither visit age nor logout is checked: a closed visit that ended 4 h ago is still searched.
// The first status "N" activity of the family from manufacturer 5 wins, whatever its type, so id 4
// (type 59) is found before id 5.
TEST(FindOpenMachineActivity, FirstToDoActivityOfTheFamilyFromManufacturerFive) {
    webPerson person;
    EXPECT_EQ(FindOpenMachineActivity(person, kBike), nullptr);  // no visit

    // Closed and old: not looked at here.
    person.current_visit = MakeVisit(MsBefore(5 * kHour), MsBefore(4 * kHour));
    auto& list = person.current_visit->activities;
    list.push_back(MakeActivity(1, L"N", 13, kBike, 9));  // another manufacturer
    list.push_back(MakeActivity(2, L"S", 13, kBike));     // not to do
    list.push_back(MakeActivity(3, L"N", 13, 2));         // another family
    EXPECT_EQ(FindOpenMachineActivity(person, kBike), nullptr);
    list.push_back(MakeActivity(4, L"N", 59, kBike));
    list.push_back(MakeActivity(5, L"N", 13, kBike));
    ASSERT_NE(FindOpenMachineActivity(person, kBike), nullptr);
    EXPECT_EQ(FindOpenMachineActivity(person, kBike)->id, 4);
    EXPECT_EQ(FindOpenMachineActivity(person, 2)->id, 3);
}

// Each machine-type character gives a family and an activity code. Characters not in the table,
// including lower-case 'f' and CR, give 0 for both.
TEST(MachineFamily, BySecondCharacterOfTheMachineType) {
    const struct {
        char c;
        int family;
        int code;
    } cases[] = {{'1', 1, 13}, {'F', 1, 13}, {'6', 2, 14}, {'8', 3, 16}, {'2', 4, 17},
                 {'3', 5, 15}, {'5', 6, 47}, {'4', 0, 0},  {'f', 0, 0},  {'\r', 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(MachineFamilyOf(c.c), c.family) << c.c;
        EXPECT_EQ(ActivityCodeOf(c.c), c.code) << c.c;
    }
}

}  // namespace
