// Records of the data model: start values, deep copies (with the shared
// "settings" object), ownership, and the small queries.
#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "engine/settings_model/Globals.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

// Sets only time and res_or_elevation, the two fields that TotalStepTime and StepValueAt read.
std::unique_ptr<webTrprogSet> Step(int time, double value) {
    auto s = std::make_unique<webTrprogSet>();
    s->time = time;
    s->res_or_elevation = value;
    return s;
}

std::unique_ptr<webTrProgActivity> Activity(int id, const wchar_t* status, int machine_id = 0, int manufacturer = 0) {
    auto a = std::make_unique<webTrProgActivity>();
    a->id = id;
    a->status = status;
    a->machine_id = machine_id;
    a->manufacturer = manufacturer;
    return a;
}

std::unique_ptr<WebCard> Card(int id, const char* rfid) {
    auto c = std::make_unique<WebCard>();
    c->id = id;
    c->rfid_number = rfid;
    return c;
}

// The defaults pin down later behaviour. A protocol 2 login leaves frame_field_v3 at "0", and the
// default settings_node is a non-null empty object, which is why a machine body without a stored
// node sends "{}".
TEST(DataModel, StartValues) {
    webPerson p;
    EXPECT_EQ(p.weight, 60000);
    EXPECT_EQ(p.age, 30);
    EXPECT_EQ(p.max_hr, 0);
    EXPECT_EQ(p.visits_left, -1);
    EXPECT_EQ(p.logged_card_id, 0);
    EXPECT_EQ(p.frame_field_v3, "0");
    EXPECT_EQ(p.machine_family, 0);
    EXPECT_TRUE(p.first_name.empty() && p.login_frame.empty() && p.cards.empty() && p.mails.empty());
    EXPECT_FALSE(p.current_program);
    EXPECT_FALSE(p.current_visit);

    WebCard card;
    EXPECT_EQ(card.card_type, 1);
    EXPECT_EQ(card.id, 0);
    WebMail mail;
    EXPECT_EQ(mail.id, 0);
    EXPECT_EQ(mail.sent_at, 0);
    EXPECT_EQ(mail.read_at, 0);

    webTrprogSettings settings;
    ASSERT_TRUE(settings.settings_node);
    EXPECT_TRUE(settings.settings_node->is_object());
    EXPECT_TRUE(settings.settings_node->empty());
    EXPECT_EQ(settings.TotalStepTime(), 0);

    webTrprogSet set;
    EXPECT_EQ(set.update, 0);
    EXPECT_EQ(set.up_inc_elevation, 0);
    EXPECT_EQ(set.rate, 0);
}

// Cards are copied into new objects with the same values, and the program is copied. Mails and
// result_frame are dropped. machine_family returns to 0 and no_program to false. last_reply,
// login_frame, read_time and activity_sent are kept.
TEST(DataModel, MemberCopyIsDeepAndLeavesOutWhatAMachineLoginResets) {
    auto source = std::make_unique<webPerson>();
    source->first_name = L"Ann";
    source->cards.push_back(Card(4, "0012"));
    source->cards.push_back(Card(9, "77"));
    for (int i = 0; i < 3; ++i) source->mails.push_back(std::make_unique<WebMail>());
    source->current_program = std::make_unique<webTrProg>();
    source->current_program->activities.push_back(Activity(0, L"N", 1, 5));
    source->result_frame = "$01R...";
    source->last_reply = "$01P...";
    source->login_frame = "$01L...";
    source->read_time = 45000.5;
    source->activity_sent = 812;
    source->machine_family = 3;
    source->no_program = true;

    webPerson copy(*source);
    const WebCard* first_source_card = source->cards[0].get();
    // If the copy shared any object with the source, the checks below would read freed memory.
    source.reset();  // the copy must not depend on the source

    ASSERT_EQ(copy.cards.size(), 2u);
    EXPECT_NE(copy.cards[0].get(), first_source_card);
    EXPECT_EQ(copy.cards[0]->id, 4);
    EXPECT_EQ(copy.cards[1]->rfid_number, "77");
    EXPECT_TRUE(copy.mails.empty());
    ASSERT_TRUE(copy.current_program);
    ASSERT_EQ(copy.current_program->activities.size(), 1u);
    EXPECT_FALSE(copy.current_visit);
    EXPECT_TRUE(copy.result_frame.empty());
    EXPECT_EQ(copy.last_reply, "$01P...");
    EXPECT_EQ(copy.login_frame, "$01L...");
    EXPECT_EQ(copy.read_time, 45000.5);
    EXPECT_EQ(copy.activity_sent, 812);
    EXPECT_EQ(copy.machine_family, 0);
    EXPECT_FALSE(copy.no_program);
    EXPECT_EQ(copy.first_name, L"Ann");
}

// A copied visit shares the immutable stored node (the same pointer) but gets its own step and
// data point objects.
TEST(DataModel, CopiedSettingsShareTheStoredObjectAndOwnTheirSteps) {
    auto visit = std::make_unique<webVisit>();
    visit->id = 55;
    auto activity = Activity(812, L"N");
    activity->settings = std::make_unique<webTrprogSettings>();
    auto stored = std::make_shared<const JsonNode>(JsonNode::parse(R"({"pofm":10,"steps":[1,2]})"));
    activity->settings->SetSettingsNode(stored);
    activity->settings->pofm = 10;
    activity->settings->steps.push_back(Step(60, 1.0));
    activity->settings->data_points.push_back(Step(5, 7.0));
    visit->activities.push_back(std::move(activity));

    webVisit copy(*visit);
    const webTrprogSet* source_step = visit->activities[0]->settings->steps[0].get();
    visit.reset();

    ASSERT_EQ(copy.activities.size(), 1u);
    const webTrprogSettings& s = *copy.activities[0]->settings;
    EXPECT_EQ(s.settings_node, stored);  // shared, not re-made
    EXPECT_EQ(s.settings_node->dump(), R"({"pofm":10,"steps":[1,2]})");
    EXPECT_EQ(s.pofm, 10);
    ASSERT_EQ(s.steps.size(), 1u);
    EXPECT_NE(s.steps[0].get(), source_step);
    EXPECT_EQ(s.steps[0]->time, 60);
    ASSERT_EQ(s.data_points.size(), 1u);
}

// Setting a null node is ignored, so the previous node stays.
TEST(DataModel, SetSettingsNodeKeepsAnObject) {
    webTrprogSettings s;
    auto node = std::make_shared<const JsonNode>(JsonNode::object({{"a", 1}}));
    s.SetSettingsNode(node);
    s.SetSettingsNode(node);  // the same node again changes nothing
    EXPECT_EQ(s.settings_node, node);
    s.SetSettingsNode(nullptr);
    EXPECT_EQ(s.settings_node, node);
}

// The logged card is found by its place, never by its id: a server may give
// two cards one id (or none), and the other card must not be taken for it.
TEST(DataModel, FindLoggedCard) {
    webPerson p;
    EXPECT_EQ(p.FindLoggedCard(), nullptr);
    p.cards.push_back(Card(4, "a"));
    p.cards.push_back(Card(9, "b"));
    p.cards.push_back(Card(9, "c"));
    p.logged_card_id = 9;
    EXPECT_EQ(p.FindLoggedCard(), nullptr) << "an id alone finds no card";
    p.logged_card_index = 2;
    ASSERT_NE(p.FindLoggedCard(), nullptr);
    EXPECT_EQ(p.FindLoggedCard()->rfid_number, "c");
    // The index survives the copy together with the card order, so the copy finds the same card.
    const webPerson copy(p);
    ASSERT_NE(copy.FindLoggedCard(), nullptr);
    EXPECT_EQ(copy.FindLoggedCard()->rfid_number, "c");
    // 3 equals the card count, so it is already out of range, as are negatives.
    for (const int outside : {-1, 3, 1000}) {
        p.logged_card_index = outside;
        EXPECT_EQ(p.FindLoggedCard(), nullptr) << outside;
    }
}

// Steps cover consecutive spans that include their end. Step 0 covers elapsed times up to 60 and
// step 1 covers 61 to 180, so 61 gives 2.0. Past the 180 total the value is 0, a negative time
// maps to the first step, and with no steps the value is 0.
TEST(DataModel, StepTimes) {
    webTrprogSettings s;
    EXPECT_EQ(s.StepValueAt(10), 0);
    s.steps.push_back(Step(60, 1.0));
    s.steps.push_back(Step(120, 2.0));
    EXPECT_EQ(s.TotalStepTime(), 180);
    struct Case {
        int elapsed;
        double value;
    };
    const Case cases[] = {{-5, 1.0}, {0, 1.0}, {60, 1.0}, {61, 2.0}, {180, 2.0}, {181, 0.0}};
    for (const Case& c : cases) {
        EXPECT_EQ(s.StepValueAt(c.elapsed), c.value) << "elapsed " << c.elapsed;
    }
}

// Two times of 2e9 add up to 4e9, which exceeds int. The total is clamped to the int maximum
// instead of wrapping.
TEST(DataModel, TotalStepTimeDoesNotOverflow) {
    webTrprogSettings s;
    s.steps.push_back(Step(2'000'000'000, 0));
    s.steps.push_back(Step(2'000'000'000, 0));
    EXPECT_EQ(s.TotalStepTime(), std::numeric_limits<int>::max());
}

// In these cases only an uppercase "N" or "S" marks a visit as not done. A lowercase "n", an empty
// status and an empty visit all count as done.
TEST(DataModel, AllActivitiesDone) {
    struct Case {
        std::vector<const wchar_t*> statuses;
        bool done;
    };
    const Case cases[] = {
        {{}, true}, {{L"F", L"O"}, true}, {{L"F", L"S"}, false}, {{L"N"}, false}, {{L"n"}, true}, {{L""}, true},
    };
    for (const Case& c : cases) {
        webVisit v;
        for (const wchar_t* s : c.statuses) v.activities.push_back(Activity(1, s));
        EXPECT_EQ(AllActivitiesDone(v), c.done);
    }
}

// The address is taken from positions 1-2 and the field from 4-5, plus 6-7 under protocol 3. The
// family comes from the second type character. login_frame is always stored. A frame too short for
// the type returns false, but keeps the fields it could read and leaves family 0.
TEST(DataModel, SetLoginFrameFieldsByProtocol) {
    // Positions count from the '$' at 0.
    const std::string v2 = "$07L1A0000000016X";  // machine type "16" at 14-15
    const std::string v3 = "$07L1A2B00000000000000F5XX";  // machine type "F5" at 22-23
    struct Case {
        const char* what;
        std::string frame;
        int protocol;
        const char* address;
        const char* field;
        const char* field_v3;
        const char* type;
        int family;
        bool complete;
    };
    const Case cases[] = {
        {"protocol 2", v2, 2, "07", "1A", "0", "16", 2, true},
        {"protocol 3", v3, 3, "07", "1A", "2B", "F5", 6, true},
        {"too short for the type: fails, fields before it stay", "$07L1A", 2, "07", "1A", "0", "", 0, false},
        {"protocol 3 frame cut inside the type", v3.substr(0, 23), 3, "07", "1A", "2B", "", 0, false},
        {"protocol 2 frame of 15 characters", v2.substr(0, 15), 2, "07", "1A", "0", "", 0, false},
        {"only the start", "$0", 2, "", "", "0", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        webPerson p;
        EXPECT_EQ(p.SetLoginFrame(c.frame, c.protocol), c.complete);
        EXPECT_EQ(p.login_frame, c.frame);
        EXPECT_EQ(p.machine_address, c.address);
        EXPECT_EQ(p.frame_field, c.field);
        EXPECT_EQ(p.frame_field_v3, c.field_v3);
        EXPECT_EQ(p.machine_type, c.type);
        EXPECT_EQ(p.machine_family, c.family);
    }
}

// The 14-character prefix puts the type at 14-15. The map is: '1' and 'F' give 1, '6' gives 2, '8'
// gives 3, '2' gives 4, '3' gives 5 and '5' gives 6.
TEST(DataModel, MachineFamilyByTypeCharacter) {
    const std::pair<char, int> table[] = {{'1', 1}, {'F', 1}, {'6', 2}, {'8', 3}, {'2', 4}, {'3', 5}, {'5', 6}};
    for (auto [ch, family] : table) {
        webPerson p;
        std::string frame = "$07L1A00000000";
        frame += '0';
        frame += ch;
        p.SetLoginFrame(frame, 2);
        EXPECT_EQ(p.machine_family, family) << ch;
    }
    webPerson p;
    p.machine_family = 4;
    p.SetLoginFrame("$07L1A000000000X", 2);  // unknown character keeps the family
    EXPECT_EQ(p.machine_family, 4);
}

// FindVisitActivity returns the first activity with the id, so status "N" and not "S". It returns
// null without a visit. An activity with machine_id 1 and manufacturer 4 does not count as a
// program for this machine, but one with manufacturer 5 does.
TEST(DataModel, VisitActivityAndProgramForMachine) {
    webPerson p;
    p.machine_family = 1;
    EXPECT_EQ(p.FindVisitActivity(3), nullptr);
    EXPECT_FALSE(p.HasProgramForMachine());

    p.current_visit = std::make_unique<webVisit>();
    p.current_visit->activities.push_back(Activity(3, L"N"));
    p.current_visit->activities.push_back(Activity(3, L"S"));
    ASSERT_NE(p.FindVisitActivity(3), nullptr);
    EXPECT_EQ(p.FindVisitActivity(3)->status, L"N");
    EXPECT_EQ(p.FindVisitActivity(4), nullptr);

    p.current_program = std::make_unique<webTrProg>();
    p.current_program->activities.push_back(Activity(0, L"N", 1, 4));  // wrong manufacturer
    EXPECT_FALSE(p.HasProgramForMachine());
    p.current_program->activities.push_back(Activity(0, L"N", 1, 5));
    EXPECT_TRUE(p.HasProgramForMachine());
}

}  // namespace
