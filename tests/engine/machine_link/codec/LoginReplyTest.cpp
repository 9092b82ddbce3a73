// Login reply and refusal frames, byte for byte.
#include "engine/machine_link/LoginReply.h"

#include <gtest/gtest.h>

#include <string>

#include "CodecFixtures.h"
#include "engine/machine_link/LoginState.h"
#include "engine/machine_link/ProgramBlocks.h"
#include "engine/machine_link/Serialdataparser.h"

namespace {

using namespace codec_test;

// The fixture's activity id; after a reply, person.activity_sent must hold it.
constexpr int kActivityId = 4711;

// The fixture is a member with two cards, the logged one (id 9) at index 1, on a bike machine at
// protocol 2. The member's visit opened 30 minutes before kNow and holds one to-do ("N") bike
// activity. `globals` is declared before `person`, so it is built before the constructor body
// runs: the settings are reset first and the greeting "Hi" is set afterwards.
class LoginReply : public ::testing::Test {
protected:
    LoginReply() {
        GreetingUtf8 = "Hi";
        person.first_name = L"Anna";
        person.weight = 75000;
        person.logged_card_id = 9;
        person.logged_card_index = 1;
        auto other = std::make_unique<WebCard>();
        other->id = 3;
        other->rfid_number = "ffffffff";
        person.cards.push_back(std::move(other));
        auto card = std::make_unique<WebCard>();
        card->id = 9;
        card->rfid_number = "1a2b3c4d";
        person.cards.push_back(std::move(card));
        SetMachine("01", 2);
        person.current_visit = MakeVisit(MsBefore(30 * 60 * 1000));
        AddActivity(kActivityCodeBike, kFamilyBike);
    }

    // The machine fields as the login frame of that protocol gives them.
    void SetMachine(const std::string& type, int protocol) {
        // The login frame carries the card 4D3C2B1A, which is card 1a2b3c4d reversed by pairs,
        // followed by the type. At protocol 3 the frame adds the "07" field and a 14-character
        // card padded with leading zeros. The family comes from the type's second character.
        person.machine_address = "01";
        person.frame_field = "20";
        person.machine_type = type;
        person.machine_family = MachineFamilyOf(type[1]);
        if (protocol >= 3) {
            person.frame_field_v3 = "07";
            person.login_frame = "$01L2007" "0000004D3C2B1A" + type + "00" "4E\r";
        } else {
            person.login_frame = "$01L20" "4D3C2B1A" + type + "4E\r";
        }
    }

    // Adds a to-do activity with three equal steps and a pofm of 60, whose machine_id is the
    // family. The vector holds unique_ptrs, so the returned reference stays valid after later
    // AddActivity calls.
    webTrProgActivity& AddActivity(int type, int family, int id = kActivityId) {
        auto activity = MakeActivity(id, L"N", type, family);
        activity->settings = MakeSettings({{100, 60, 60}, {100, 60, 60}, {100, 60, 60}}, 60);
        person.current_visit->activities.push_back(std::move(activity));
        return *person.current_visit->activities.back();
    }

    // Needs a visit with at least one activity.
    webTrProgActivity& Activity() { return *person.current_visit->activities.front(); }

    // If no frame is built, the test fails here and an empty frame is returned, so the checks that
    // follow fail rather than read an empty optional.
    LoginReplyFrame Build(int protocol) {
        auto built = BuildLoginReply(person, protocol, kNow);
        EXPECT_TRUE(built.has_value());
        return built.value_or(LoginReplyFrame{});
    }

    GlobalsGuard globals;
    webPerson person;
};

// The last three characters (placeholders and CR) are cut before comparing. 75000 g gives 4B, and
// "M07" is the length of "Hi Anna". At protocol 3 the head adds a field after "20" and uses the
// 14-character card.
TEST_F(LoginReply, HeadOfTheReplyInProtocol2And3) {
    const std::string block = "S06" "80000005" "01143C06" "01143C06" "01143C06" "90000700" "FF000000"
                              "T03" "10001E" "280005" "29003C";
    const LoginReplyFrame v2 = Build(2);
    EXPECT_TRUE(v2.is_reply);
    EXPECT_EQ(v2.frame.substr(0, v2.frame.size() - 3), "$01P204D3C2B1A004B00M07Hi Anna" + block);

    SetMachine("01", 3);
    const LoginReplyFrame v3 = Build(3);
    EXPECT_TRUE(v3.is_reply);
    EXPECT_EQ(v3.frame.substr(0, v3.frame.size() - 3), "$01P2023" "0000004D3C2B1A" "004B00M07Hi Anna" + block);
}

// LineChecksum changes only the placeholders: the body stays byte for byte, and the single CR
// stays last.
TEST_F(LoginReply, ReplyEndsWithPlaceholdersThatTheSenderReplaces) {
    const LoginReplyFrame reply = Build(2);
    const auto wire = LineChecksum(reply.frame);
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(wire->find('\r'), wire->size() - 1);
    EXPECT_EQ(wire->substr(0, wire->size() - 3), reply.frame.substr(0, reply.frame.size() - 3));
}

// Each row names the program builder the reply must use for that machine type and activity type. A
// cross trainer ("18") with activity type 59 gets the program block, not the parameter block.
TEST_F(LoginReply, BlockByMachineFamilyAndActivityType) {
    const struct {
        const char* what;
        std::string type;
        int activity_type;
        std::string (*block)(webPerson&, webTrProgActivity&);
    } cases[] = {
        {"bike", "01", 13, [](webPerson& p, webTrProgActivity& a) { return BuildProgramFrame(p, a); }},
        {"bike F", "0F", 13, [](webPerson& p, webTrProgActivity& a) { return BuildProgramFrame(p, a); }},
        {"bike test", "01", 59, [](webPerson& p, webTrProgActivity& a) { return BuildParameterFrame(p, a, 2); }},
        {"upper body test", "13", 59, [](webPerson& p, webTrProgActivity& a) { return BuildParameterFrame(p, a, 2); }},
        {"recumbent test", "12", 59, [](webPerson& p, webTrProgActivity& a) { return BuildParameterFrame(p, a, 2); }},
        {"recumbent", "12", 17, [](webPerson& p, webTrProgActivity& a) { return BuildProgramFrame(p, a); }},
        {"cross trainer test gets the program", "18", 59,
         [](webPerson& p, webTrProgActivity& a) { return BuildProgramFrame(p, a); }},
        {"treadmill", "16", 14, [](webPerson& p, webTrProgActivity& a) { return BuildTreadmillProgramFrame(p, a); }},
        {"stepper", "15", 47, [](webPerson& p, webTrProgActivity& a) { return BuildStepperProgramFrame(p, a); }},
    };
    for (const auto& c : cases) {
        SetMachine(c.type, 2);
        person.current_visit->activities.clear();
        webTrProgActivity& activity = AddActivity(c.activity_type, person.machine_family);
        activity.settings->time_in_zone = 600;
        // The expected block is built from a copy, because BuildLoginReply changes the activity
        // (it stamps start_time) before the comparison.
        webTrProgActivity copy(activity);
        const std::string expected = c.block(person, copy);
        const LoginReplyFrame reply = Build(2);
        EXPECT_TRUE(reply.is_reply) << c.what;
        const std::string head = "$01P204D3C2B1A004B00M07Hi Anna";
        EXPECT_EQ(reply.frame, head + expected) << c.what;
    }
}

// Grams are truncated to whole kilograms: 75999 gives 75 (4B) and 999 gives 0. The field grows to
// three digits at 300 kg (12C). It starts at index 16 and is followed by "00".
TEST_F(LoginReply, WeightInWholeKilograms) {
    const struct {
        int grams;
        std::string hex;
    } cases[] = {{60000, "3C"}, {75999, "4B"}, {999, "00"}, {300000, "12C"}};
    for (const auto& c : cases) {
        person.weight = c.grams;
        EXPECT_EQ(Build(2).frame.substr(16, c.hex.size() + 2), c.hex + "00") << c.grams;
    }
}

// The text is the greeting, a space and the first name in UTF-8, with a two-digit hex length in
// front. It is cut at 31 bytes (1F), even inside a two-byte character, and CR, LF and 0x01 become
// spaces. An empty greeting and name still leave " ".
TEST_F(LoginReply, GreetingAndNameCutAt31BytesAndFreeOfControlBytes) {
    const struct {
        const char* what;
        std::string greeting;
        std::wstring name;
        std::string text;  // length field and text
    } cases[] = {
        {"40 bytes cut to 31", "Hi", std::wstring(37, L'a'), "1F" "Hi " + std::string(28, 'a')},
        {"exactly 31 bytes", "Hi", std::wstring(28, L'b'), "1F" "Hi " + std::string(28, 'b')},
        {"cut inside a two-byte character", "Hi", std::wstring(27, L'c') + L"\u00e9",
         "1F" "Hi " + std::string(27, 'c') + "\xC3"},
        {"UTF-8 name", "Hej", L"J\u00f6rg", "09" "Hej J\xC3\xB6rg"},
        {"CR in the name", "Hi", L"An\rna", "08" "Hi An na"},
        {"control bytes in the greeting", "Hi\n\x01", L"Anna", "09" "Hi   Anna"},
        {"empty greeting and name", "", L"", "01" " "},
    };
    for (const auto& c : cases) {
        GreetingUtf8 = c.greeting;
        person.first_name = c.name;
        const std::string frame = Build(2).frame;
        // Searching from index 20 skips the head and lands on the 'M' that opens the text field.
        const std::size_t at = frame.find('M', 20) + 1;
        EXPECT_EQ(frame.substr(at, c.text.size()), c.text) << c.what;
        EXPECT_EQ(frame.find('\r'), frame.size() - 1) << c.what;
        EXPECT_EQ(frame.find('\n'), std::string::npos) << c.what;
    }
}

// Pairs are reversed, and an odd-length number loses its first character ("1a2b3c4" gives c4b3a2).
// At protocol 3 the cases fix the zero-pair prefix exactly, down to an empty number giving
// "000000".
TEST(MachineCardNumber, BytePairsReversedInMachineOrder) {
    const struct {
        std::string rfid;
        int protocol;
        std::string card;
    } cases[] = {
        {"0a1b2c", 2, "2c1b0a"},
        {"1a2b3c4", 2, "c4b3a2"},
        {"1a2b3c4d", 2, "4d3c2b1a"},
        {"1a2b3c4d", 3, "0000004d3c2b1a"},
        {"0a0b0c0d0e0f10", 3, "100f0e0d0c0b0a"},
        {"0a0b0c0d0e0f1011", 3, "11100f0e0d0c0b0a"},
        {"", 2, ""},
        {"", 3, "000000"},
        {"1a2b3c4d", 1, "4d3c2b1a"},
    };
    for (const auto& c : cases) {
        WebCard card;
        card.rfid_number = c.rfid;
        EXPECT_EQ(MachineCardNumber(card, c.protocol), c.card) << c.rfid << " " << c.protocol;
    }
}

// With no visit the frame is a refusal: 21 characters below protocol 3, and the 14-character card
// with its fields reordered at protocol 3. The checksum leaves out the last body character, the
// '0' before the placeholders.
TEST_F(LoginReply, RefusalFrames) {
    person.current_visit.reset();  // nothing to do: refusal
    const LoginReplyFrame v2 = Build(2);
    EXPECT_FALSE(v2.is_reply);
    // The machine's own card, as in the reply and in the link's own refusal.
    EXPECT_EQ(v2.frame, "$01E20" "4D3C2B1A" "02" "00" "00\r");
    EXPECT_EQ(v2.frame.size(), 21u);

    SetMachine("01", 3);
    const LoginReplyFrame v3 = Build(3);
    EXPECT_FALSE(v3.is_reply);
    EXPECT_EQ(v3.frame, "$01E07" "0000004D3C2B1A" "00" "02" "00" "00\r");

    // On the wire the placeholders carry the line checksum.
    EXPECT_EQ(LineChecksum(v2.frame), "$01E204D3C2B1A0200" + Hex2(XorOf("$01E204D3C2B1A020")) + "\r");
}

// Every case starts from a fresh visit and activity on a bike, with activity_sent at 17 and
// no_program false. A refusal must set no_program and last_reply but leave activity_sent and
// start_time alone. A 30-minute-old visit is accepted and a 2-hour-old one is refused.
TEST_F(LoginReply, WhenTheMachineIsRefused) {
    const struct {
        const char* what;
        void (*arrange)(webPerson&);
    } cases[] = {
        {"no visit", [](webPerson& p) { p.current_visit.reset(); }},
        {"visit 2 hours old", [](webPerson& p) { p.current_visit->login = MsBefore(2LL * 3600 * 1000); }},
        {"visit closed", [](webPerson& p) { p.current_visit->logout = kNow; }},
        {"activity started, not to do", [](webPerson& p) { p.current_visit->activities[0]->status = L"S"; }},
        {"another manufacturer", [](webPerson& p) { p.current_visit->activities[0]->manufacturer = 4; }},
        {"another machine", [](webPerson& p) { p.current_visit->activities[0]->machine_id = 2; }},
        {"machine type outside the table", [](webPerson& p) { p.machine_type = "14"; }},
    };
    for (const auto& c : cases) {
        webPerson& p = person;
        // Replacing the visit each round keeps one case's change from reaching the next.
        p.current_visit = MakeVisit(MsBefore(30 * 60 * 1000));
        AddActivity(kActivityCodeBike, kFamilyBike);
        p.machine_type = "01";
        p.activity_sent = 17;
        p.no_program = false;
        c.arrange(p);
        const LoginReplyFrame refusal = Build(2);
        EXPECT_FALSE(refusal.is_reply) << c.what;
        EXPECT_EQ(refusal.frame[3], 'E') << c.what;
        EXPECT_TRUE(p.no_program) << c.what;
        EXPECT_EQ(p.last_reply, refusal.frame) << c.what;
        EXPECT_EQ(p.activity_sent, 17) << c.what;
        if (p.current_visit && !p.current_visit->activities.empty()) {
            EXPECT_TRUE(p.current_visit->activities[0]->start_time.empty()) << c.what;
        }
    }
}

// A reply clears no_program, records the activity id and the frame, and stamps the activity's
// start_time.
TEST_F(LoginReply, ReplyRecordsWhatWasSent) {
    person.no_program = true;
    const LoginReplyFrame reply = Build(2);
    EXPECT_TRUE(reply.is_reply);
    EXPECT_FALSE(person.no_program);
    EXPECT_EQ(person.activity_sent, kActivityId);
    EXPECT_EQ(person.last_reply, reply.frame);
    EXPECT_FALSE(Activity().start_time.empty());
}

// Id 1 belongs to another machine and id 2 is finished ("F"), so the first to-do bike activity, id
// 3, is chosen over id 4.
TEST_F(LoginReply, FirstToDoActivityOfTheMachineIsSent) {
    person.current_visit->activities.clear();
    AddActivity(kActivityCodeTreadmill, kFamilyTreadmill, 1);
    AddActivity(kActivityCodeBike, kFamilyBike, 2).status = L"F";
    AddActivity(kActivityCodeBike, kFamilyBike, 3);
    AddActivity(kActivityCodeBike, kFamilyBike, 4);
    EXPECT_TRUE(Build(2).is_reply);
    EXPECT_EQ(person.activity_sent, 3);
}

// In each case BuildLoginReply returns nothing and leaves the member as it was: no last_reply, no
// no_program flag, activity_sent still 17 and no start_time.
TEST_F(LoginReply, IncompleteMachineFieldsBuildNothing) {
    const struct {
        const char* what;
        int protocol;
        void (*arrange)(webPerson&);
    } cases[] = {
        {"machine type of one character", 2, [](webPerson& p) { p.machine_type = "1"; }},
        {"no machine type", 2, [](webPerson& p) { p.machine_type.clear(); }},
        {"address cut short", 2, [](webPerson& p) { p.machine_address = "0"; }},
        {"head field missing", 2, [](webPerson& p) { p.frame_field.clear(); }},
        {"protocol 3 without the second field", 3, [](webPerson& p) { p.frame_field_v3 = "0"; }},
        {"no card and no login frame", 2,
         [](webPerson& p) {
             // With no cards and no login frame, there is nothing to take a card from.
             p.cards.clear();
             p.login_frame.clear();
         }},
        {"a logged card but no login frame: no card of the machine's own", 2,
         [](webPerson& p) { p.login_frame.clear(); }},
        {"a login frame cut inside its card field", 2, [](webPerson& p) { p.login_frame = "$01L204D3C\r"; }},
        {"no card and a login frame card that is not hex", 2,
         [](webPerson& p) {
             // A CR inside the login frame's card field makes that field not hex.
             p.cards.clear();
             p.login_frame = "$01L20A1B2C3\r401" "4E\r";
         }},
        {"CR in the head field", 2, [](webPerson& p) { p.frame_field = "2\r"; }},
        {"CR in the address", 2, [](webPerson& p) { p.machine_address = "\r1"; }},
    };
    for (const auto& c : cases) {
        // A copy per case keeps the fixture's member unchanged for the next row.
        webPerson p(person);
        p.machine_family = person.machine_family;
        p.activity_sent = 17;
        c.arrange(p);
        EXPECT_FALSE(BuildLoginReply(p, c.protocol, kNow).has_value()) << c.what;
        EXPECT_EQ(p.last_reply, "") << c.what;
        EXPECT_FALSE(p.no_program) << c.what;
        EXPECT_EQ(p.activity_sent, 17) << c.what;
        EXPECT_TRUE(p.current_visit->activities[0]->start_time.empty()) << c.what;
    }
}

// The card field of the reply and of the refusal is the one the machine
// sent, byte for byte, whatever cards the server keeps for the member: ids
// null, 0 or repeated (the member's other card first), zeros padding the
// number to any length, other letters, no card at all.
TEST_F(LoginReply, TheCardFieldIsTheMachinesOwnWhateverTheServersCards) {
    // `shows` names the server-side state; `arrange` applies it to a copy of the fixture's member.
    struct Case {
        const char* shows;
        void (*arrange)(webPerson&);
    };
    const Case servers[] = {
        {"the logged card, as kept", [](webPerson&) {}},
        {"the member's other card taken for the logged one", [](webPerson& p) { p.logged_card_index = 0; }},
        {"no logged card", [](webPerson& p) { p.logged_card_index = -1; }},
        {"no cards at all", [](webPerson& p) { p.cards.clear(); }},
        {"ids null (0) and repeated",
         [](webPerson& p) {
             p.cards[0]->id = 0;
             p.cards[1]->id = 0;
             p.logged_card_id = 0;
         }},
        {"padded with zeros to 10", [](webPerson& p) { p.cards[1]->rfid_number = "001a2b3c4d"; }},
        {"padded with zeros to the 14 of the field", [](webPerson& p) { p.cards[1]->rfid_number = "0000001a2b3c4d"; }},
        {"padded with zeros to 20", [](webPerson& p) { p.cards[1]->rfid_number = "0000000000001a2b3c4d"; }},
        {"upper case", [](webPerson& p) { p.cards[1]->rfid_number = "1A2B3C4D"; }},
        {"a control byte in it", [](webPerson& p) { p.cards[1]->rfid_number = "1a2b\r3c4d"; }},
    };
    struct Machine {
        int protocol;
        const char* login_frame;
        const char* reply_head;
        const char* refusal;
    };
    // Each machine row holds a login frame and the reply head and refusal that must carry its card
    // unchanged, in upper or lower case, at both protocols.
    const Machine machines[] = {
        {2, "$01L20" "4D3C2B1A" "01" "4E\r", "$01P20" "4D3C2B1A" "004B00M07Hi Anna", "$01E20" "4D3C2B1A" "020000\r"},
        {2, "$01L20" "4d3c2b1a" "01" "4E\r", "$01P20" "4d3c2b1a" "004B00M07Hi Anna", "$01E20" "4d3c2b1a" "020000\r"},
        {3, "$01L2007" "0000004D3C2B1A" "01" "00" "4E\r", "$01P2023" "0000004D3C2B1A" "004B00M07Hi Anna",
         "$01E07" "0000004D3C2B1A" "00020000\r"},
        {3, "$01L2007" "00000a4d3c2b1a" "01" "00" "4E\r", "$01P2023" "00000a4d3c2b1a" "004B00M07Hi Anna",
         "$01E07" "00000a4d3c2b1a" "00020000\r"},
    };
    for (const Machine& m : machines) {
        for (const Case& c : servers) {
            const std::string what = std::string(c.shows) + ", protocol " + std::to_string(m.protocol) + ", " +
                                     m.login_frame;
            webPerson p(person);
            p.machine_family = person.machine_family;
            p.frame_field_v3 = "07";
            p.login_frame = m.login_frame;
            c.arrange(p);
            const auto reply = BuildLoginReply(p, m.protocol, kNow);
            ASSERT_TRUE(reply.has_value()) << what;
            EXPECT_TRUE(reply->is_reply) << what;
            EXPECT_EQ(reply->frame.substr(0, std::string(m.reply_head).size()), m.reply_head) << what;

            // Dropping the visit turns the same member into the refusal case, which must echo the
            // same card.
            p.current_visit.reset();
            const auto refusal = BuildLoginReply(p, m.protocol, kNow);
            ASSERT_TRUE(refusal.has_value()) << what;
            EXPECT_FALSE(refusal->is_reply) << what;
            EXPECT_EQ(refusal->frame, m.refusal) << what;
        }
    }
}

// A logged card with a CR is not used; the head keeps the machine's own 4D3C2B1A.
TEST_F(LoginReply, ALoggedCardWithAControlByteIsNotSent) {
    person.cards[1]->rfid_number = "1a2b\r3c4d";
    EXPECT_EQ(Build(2).frame.substr(0, 14), "$01P204D3C2B1A");
}

// A server may keep the card with leading zeros (it still matches the
// login's card): its number would not fill the card field, and every field
// after it would shift, so the machine's own card goes back.
TEST_F(LoginReply, ALoggedCardThatDoesNotFillTheCardFieldIsNotSent) {
    // Reversed, "001a2b3c4d" would be 10 characters instead of the field's 8, so the machine's
    // card is used and the weight still starts at index 14+2 ("004B").
    person.cards[1]->rfid_number = "001a2b3c4d";
    EXPECT_EQ(Build(2).frame.substr(0, 18), "$01P204D3C2B1A004B");
    SetMachine("01", 3);
    EXPECT_EQ(Build(3).frame.substr(0, 26), "$01P2023" "0000004D3C2B1A" "004B");
}

// Compared with the full block, the S count drops from 06 to 03 as the three step entries go. The
// last T entry changes from 3C to 00.
TEST_F(LoginReply, MissingSettingsGiveAnEmptyProgramme) {
    Activity().settings.reset();
    const LoginReplyFrame reply = Build(2);
    EXPECT_TRUE(reply.is_reply);
    EXPECT_EQ(reply.frame.substr(0, reply.frame.size() - 3),
              "$01P204D3C2B1A004B00M07Hi Anna" "S03" "80000005" "90000700" "FF000000" "T03" "10001E" "280005" "290000");
}

}  // namespace
