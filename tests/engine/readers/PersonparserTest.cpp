// The member reader: a new member for the login in progress, read from the
// first member object of the answer.
#include "engine/readers/Personparser.h"

#include "tests/engine/readers/ReaderTestSupport.h"

namespace {

using namespace reader_test;
using namespace std::chrono;

// Protocol 2: address "01" at 1, field "00" at 4, card at 6, machine type "01" at 14.
const std::string kLoginFrame = "$01L00a1b2c3d401**\r";
// Protocol 2 is the one whose field positions the comment above lists.
constexpr int kLoginProtocol = 2;
// This is the card field of the frame, the eight characters from position 6 up to the machine type
// at 14.
const std::string kCardNumber = "a1b2c3d4";

// The fixture fixes the zone (Berlin) and the clock (2024-01-01 12:00 UTC), so read times, dates
// and ages are fixed. current_person_ is passed by reference to the reader, which puts a new
// member in its place.
class PersonparserTest : public ReadersTest {
protected:
    ScopedTimeZone zone_{"Europe/Berlin"};
    ScopedClock clock_{sys_days{year{2024} / January / 1} + hours{12}};
    std::unique_ptr<webPerson> current_person_ = std::make_unique<webPerson>();

    // Every call uses the same login frame and protocol. Only the answer and the login's card
    // number change between cases.
    bool Parse(const std::string& answer_text, const std::string& card_number = kCardNumber)
    {
        return ParsePersonText(current_person_, card_number, kLoginFrame, kLoginProtocol, answer_text);
    }
};

struct PersonCase {
    const char* fixture;
    bool result;
    // This is the one line expected under DebugMemo::ServerData; nullptr means the case writes no
    // line.
    const wchar_t* debug_line;  // nullptr: none
    int id;
    std::size_t cards;
    const char* shows;
};

TEST_F(PersonparserTest, TableOfAnswers)
{
    const PersonCase cases[] = {
        {"person/valid.json", true, nullptr, 77, 2, "a member with two cards"},
        {"person/missing_id.json", false, L"Error parsing person, no id found!", 0, 0, "no \"id\""},
        {"person/wrong_type.json", true, nullptr, 77, 0, "a first name that is an object holds no text"},
        {"person/card_without_expiry.json", false, L"Error parsing person!", 77, 1, "the second card is incomplete"},
        {"person/id_zero.json", false, L"Error parsing person, id < 1!", 0, 1, "id 0, every key read"},
        {"person/null.json", false, L"Error parsing person, id < 1!", 0, 0, "a null answer"},
        {"person/empty.json", false, L"Error parsing person, id < 1!", 0, 0, "the server does not know the card"},
    };
    for (const auto& c : cases) {
        // The capture is made per case, so each case checks only the lines it wrote.
        DebugCapture desktop;
        // The old member is marked so the check below can tell that a new one took its place, even
        // when the reader fails.
        current_person_->SetLastName(L"of the earlier login");
        EXPECT_EQ(Parse(Fixture(c.fixture)), c.result) << c.shows;
        ASSERT_NE(current_person_, nullptr) << c.shows;
        EXPECT_NE(current_person_->last_name, L"of the earlier login") << c.shows << ": always a new member";
        EXPECT_EQ(current_person_->id, c.id) << c.shows;
        EXPECT_EQ(current_person_->cards.size(), c.cards) << c.shows;
        // read_time is the fixed clock's time in every case, failures included.
        EXPECT_DOUBLE_EQ(current_person_->read_time, Now()) << c.shows;
        const auto expected_lines = c.debug_line ? std::vector<std::wstring>{c.debug_line} : std::vector<std::wstring>{};
        EXPECT_EQ(desktop.Lines(DebugMemo::ServerData), expected_lines) << c.shows;
    }
}

TEST_F(PersonparserTest, TextThatIsNoJsonLeavesTheMemberAlone)
{
    current_person_->id = 5;
    // A text that is no JSON fails before any member is made, so the old member with id 5 is kept.
    // A null or empty answer, by contrast, does make a new member.
    EXPECT_FALSE(Parse(Fixture("person/not_json.txt")));
    ASSERT_NE(current_person_, nullptr);
    EXPECT_EQ(current_person_->id, 5);
}

TEST_F(PersonparserTest, ValidMemberFields)
{
    ASSERT_TRUE(Parse(Fixture("person/valid.json")));
    const webPerson& person = *current_person_;
    EXPECT_EQ(person.first_name, L"Anna");
    EXPECT_EQ(person.last_name, L"Berg");
    EXPECT_TRUE(person.is_active);
    EXPECT_EQ(person.personal_trainer, 5);
    EXPECT_DOUBLE_EQ(person.membership_end_date, EncodeDateTime(2024, 12, 31, 1, 0, 0));  // UTC+1
    EXPECT_FALSE(person.on_hold);
    EXPECT_TRUE(person.has_start_time);
    // Times of day are fractions of a day: 0.3125 × 24 = 7.5, which is 07:30, and 21/24 is 21:00.
    EXPECT_DOUBLE_EQ(person.start_time, 0.3125);
    EXPECT_TRUE(person.has_end_time);
    EXPECT_DOUBLE_EQ(person.end_time, 21.0 / 24.0);
    EXPECT_EQ(person.visits_left, 12);
    EXPECT_EQ(person.max_hr, 185);
    EXPECT_EQ(person.weight, 72000);
    EXPECT_EQ(person.age, 34);  // born 1990-12-31, read on 2024-01-01

    ASSERT_EQ(person.cards.size(), 2u);
    EXPECT_EQ(person.cards[0]->card_type, 1);
    EXPECT_EQ(person.cards[0]->id, 301);
    // The server number carries two extra leading zeros beyond the login's a1b2c3d4, yet it still
    // matches. So this card's id 301 becomes the logged card below.
    EXPECT_EQ(person.cards[0]->rfid_number, "00a1b2c3d4");
    EXPECT_EQ(person.cards[0]->expiry_date, L"2025-06-30 02:00:00");  // local, UTC+2 in June
    EXPECT_EQ(person.cards[1]->card_type, 2);
    EXPECT_EQ(person.cards[1]->expiry_date, L"0");
    // The padded server number is the login's card.
    EXPECT_EQ(person.logged_card_id, 301);
    ASSERT_NE(person.FindLoggedCard(), nullptr);
    EXPECT_EQ(person.FindLoggedCard()->id, 301);

    // The machine fields of the login frame.
    EXPECT_EQ(person.login_frame, kLoginFrame);
    // Both values come from the frame: the address from position 1 and the machine type from
    // position 14, both "01".
    EXPECT_EQ(person.machine_address, "01");
    EXPECT_EQ(person.machine_type, "01");
    EXPECT_EQ(person.machine_family, 1);
}

// An answer with only an id still succeeds. Every other field then holds the value a new member
// starts with, such as a weight of 60000 and an age of 30.
TEST_F(PersonparserTest, MemberWithOnlyAnId)
{
    ASSERT_TRUE(Parse(R"([{"id": 7}])"));
    const webPerson& person = *current_person_;
    EXPECT_EQ(person.id, 7);
    EXPECT_FALSE(person.is_active);
    EXPECT_FALSE(person.on_hold);
    EXPECT_EQ(person.visits_left, -1);
    EXPECT_EQ(person.personal_trainer, 0);
    EXPECT_EQ(person.membership_end_date, 0);
    EXPECT_FALSE(person.has_start_time);
    EXPECT_EQ(person.max_hr, 0);
    EXPECT_EQ(person.weight, 60000);
    EXPECT_EQ(person.age, 30);
    EXPECT_TRUE(person.cards.empty());
    EXPECT_EQ(person.FindLoggedCard(), nullptr);
    EXPECT_EQ(person.login_frame, kLoginFrame);
}

TEST_F(PersonparserTest, MembershipAndPhysicalAttributes)
{
    struct Case {
        const char* keys;
        int visits_left;
        int max_hr;
        int weight;
    };
    // The visit count takes a number or numeric text, while null and the text "null" keep -1. A
    // weight below 15, or 0, keeps 60000; 15 is taken. A null section is no failure.
    const Case cases[] = {
        {R"("membership": {})", -1, 0, 60000},
        {R"("membership": {"visits_left": null})", -1, 0, 60000},
        {R"("membership": {"visits_left": "null"})", -1, 0, 60000},
        {R"("membership": {"visits_left": 12})", 12, 0, 60000},
        {R"("membership": {"visits_left": "3"})", 3, 0, 60000},
        {R"("membership": null)", -1, 0, 60000},
        {R"("physical_attributes": {"weight": 14})", -1, 0, 60000},
        {R"("physical_attributes": {"weight": 15})", -1, 0, 15},
        {R"("physical_attributes": {"weight": 0})", -1, 0, 60000},
        {R"("physical_attributes": {"max_hr": 190})", -1, 190, 60000},
        {R"("physical_attributes": null)", -1, 0, 60000},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Parse(std::string(R"([{"id": 7, )") + c.keys + "}]")) << c.keys;
        EXPECT_EQ(current_person_->visits_left, c.visits_left) << c.keys;
        EXPECT_EQ(current_person_->max_hr, c.max_hr) << c.keys;
        EXPECT_EQ(current_person_->weight, c.weight) << c.keys;
    }
}

TEST_F(PersonparserTest, LoggedCard)
{
    // Four cards for one member: a zero-padded number, the number in capitals, a longer number
    // ending in it, and the exact number.
    const std::string cards = R"([{"id": 7, "card": [
        {"card_type": 1, "id": 1, "rfid_number": "00a1b2c3d4", "expiry_date": ""},
        {"card_type": 1, "id": 2, "rfid_number": "A1B2C3D4", "expiry_date": ""},
        {"card_type": 1, "id": 3, "rfid_number": "ffa1b2c3d4", "expiry_date": ""},
        {"card_type": 1, "id": 4, "rfid_number": "a1b2c3d4", "expiry_date": ""}]}])";
    struct Case {
        const char* card_number;
        const char* logged_number;  // nullptr: no logged card
        const char* shows;
    };
    // "a1b2c3d4" matches card 1 (padded) and card 4 (exact), and the later one is kept. "A1B2C3D4"
    // matches only card 2. "0000ffa1b2c3d4" drops its zeros and matches card 3.
    const Case cases[] = {
        {"a1b2c3d4", "a1b2c3d4", "two cards match: the last one wins"},
        {"A1B2C3D4", "A1B2C3D4", "case counts"},
        {"0000ffa1b2c3d4", "ffa1b2c3d4", "zeros in front of the login's number"},
        {"b2c3d4", nullptr, "a part of a number is no match"},
        {"", nullptr, "an empty card number matches no card"},
    };
    for (const auto& c : cases) {
        // A login card that matches no card does not fail the read; the member is still taken with
        // no logged card.
        ASSERT_TRUE(Parse(cards, c.card_number)) << c.shows;
        // All four cards are kept whichever one is logged.
        EXPECT_EQ(current_person_->cards.size(), 4u) << c.shows;
        const WebCard* logged = current_person_->FindLoggedCard();
        if (c.logged_number == nullptr) {
            EXPECT_EQ(logged, nullptr) << c.shows;
        } else {
            ASSERT_NE(logged, nullptr) << c.shows;
            EXPECT_EQ(logged->rfid_number, c.logged_number) << c.shows;
        }
    }
}

// The logged card is the one whose number the login matched, whatever ids
// the server gives its cards: a server that writes "id": null (read as 0),
// 0, or one id twice must not have the member's other card taken for it.
TEST_F(PersonparserTest, LoggedCardIsFoundByItsNumberWhateverTheIds)
{
    struct Case {
        const char* first_id;
        const char* second_id;
        const char* card_number;
        const char* logged_number;
        const char* shows;
    };
    const Case cases[] = {
        {"null", "null", "1a2b3c4d", "1a2b3c4d", "both ids null, the second card logged"},
        {"null", "null", "2066778899", "2066778899", "both ids null, the first card logged"},
        {"0", "0", "1a2b3c4d", "1a2b3c4d", "both ids 0"},
        {"5", "5", "1a2b3c4d", "1a2b3c4d", "one id twice"},
        {"5", "5", "002066778899", "2066778899", "one id twice, zeros in front of the login's number"},
        {"null", "0", "1a2b3c4d", "1a2b3c4d", "null and 0"},
    };
    for (const auto& c : cases) {
        // The first card carries 2066778899 and the second 1a2b3c4d; only the ids vary per case.
        const std::string answer = std::string(R"([{"id": 7, "card": [)") + R"({"card_type": 1, "id": )" +
                                   c.first_id + R"(, "rfid_number": "2066778899", "expiry_date": ""},)" +
                                   R"({"card_type": 1, "id": )" + c.second_id +
                                   R"(, "rfid_number": "1a2b3c4d", "expiry_date": ""}]}])";
        ASSERT_TRUE(Parse(answer, c.card_number)) << c.shows;
        const WebCard* logged = current_person_->FindLoggedCard();
        ASSERT_NE(logged, nullptr) << c.shows;
        EXPECT_EQ(logged->rfid_number, c.logged_number) << c.shows;
        // A copy (the member kept after the reply) finds the same card.
        const webPerson copy(*current_person_);
        ASSERT_NE(copy.FindLoggedCard(), nullptr) << c.shows;
        EXPECT_EQ(copy.FindLoggedCard()->rfid_number, c.logged_number) << c.shows;
    }
}

TEST_F(PersonparserTest, NoCards)
{
    // A null card list, an empty one and a plain number all leave the member without cards and
    // with logged card id 0, and none of them fails the read.
    for (const char* card : {R"("card": null)", R"("card": [])", R"("card": 5)"}) {
        ASSERT_TRUE(Parse(std::string(R"([{"id": 7, )") + card + "}]")) << card;
        EXPECT_TRUE(current_person_->cards.empty()) << card;
        EXPECT_EQ(current_person_->logged_card_id, 0) << card;
    }
}

TEST_F(PersonparserTest, WhatStaysAfterAFailure)
{
    // The second card lacks its expiry date: the first stays, the body data
    // after the cards is not read.
    EXPECT_FALSE(Parse(Fixture("person/card_without_expiry.json")));
    const webPerson& person = *current_person_;
    ASSERT_EQ(person.cards.size(), 1u);
    EXPECT_EQ(person.cards[0]->id, 301);
    // The first card is already marked as logged before the second fails.
    EXPECT_EQ(person.logged_card_id, 301);
    // Default weight and age show that the physical attributes and profile after the cards were
    // not read.
    EXPECT_EQ(person.weight, 60000);
    EXPECT_EQ(person.age, 30);

    // No "id": nothing else is read and the frame is not taken.
    EXPECT_FALSE(Parse(Fixture("person/missing_id.json")));
    EXPECT_EQ(current_person_->first_name, L"");
    EXPECT_EQ(current_person_->login_frame, "");
}

TEST_F(PersonparserTest, TimeTexts)
{
    struct Case {
        const char* membership;
        bool result;
    };
    // The text "NULL" is rejected where "null" and an empty text are accepted. A date that cannot
    // be read fails the member.
    const Case cases[] = {
        {R"({"end_date": "not a date"})", false},
        {R"({"end_date": null})", true},
        {R"({"start_time": "NULL"})", false},
        {R"({"start_time": "", "end_time": "null"})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(std::string(R"([{"id": 7, "membership": )") + c.membership + "}]"), c.result) << c.membership;
        // Whether the read fails or not, the membership end date stays 0 and no start time is set.
        EXPECT_EQ(current_person_->membership_end_date, 0) << c.membership;
        EXPECT_FALSE(current_person_->has_start_time) << c.membership;
    }
    // A date of birth the server left empty is no failure; the age stays.
    ASSERT_TRUE(Parse(R"([{"id": 7, "physical_attributes": {"weight": 70000}, "profile": {"date_of_birth": null}}])"));
    EXPECT_EQ(current_person_->age, 30);
    EXPECT_EQ(current_person_->weight, 70000);
}

TEST_F(PersonparserTest, RootShapes)
{
    struct Case {
        const char* answer;
        bool result;
        int id;
    };
    // An id of -3 is stored but fails the read, and a null id reads as 0 and fails too. A numeric
    // text id is converted. A bare number or text root holds no member.
    const Case cases[] = {
        {R"([{"id": 7}])", true, 7},
        // Several members and none of them holds the logged card: none is
        // the member.
        {R"([{"id": 7}, {"id": 8}])", false, 0},
        {R"({"member": {"id": 9}})", true, 9},
        {R"(12)", false, 0},
        {R"("text")", false, 0},
        {R"([{"id": -3}])", false, -3},
        {R"([{"id": null}])", false, 0},
        {R"([{"id": "12"}])", true, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(c.answer), c.result) << c.answer;
        EXPECT_EQ(current_person_->id, c.id) << c.answer;
    }
}

// Which member of the answer is read for the login's card, in every shape
// the answer may have: an array, an object whose values are the members,
// one member or several, one member listed once per matching card, a card
// number sent as a JSON number. Anna (42) holds the login's card 1a2b3c4d,
// Bo (43) and Cid (44) hold other cards.
TEST_F(PersonparserTest, TheMemberOfTheLoginsCardInEveryAnswerShape)
{
    // Each built member has first name "M" plus its id, so the check on 794 shows which entry's
    // fields were read.
    const auto member = [](int id, const std::string& cards) {
        return R"({"id": )" + std::to_string(id) + R"(, "first_name": "M)" + std::to_string(id) +
               R"(", "card": [)" + cards + "]}";
    };
    const auto card = [](int id, const std::string& number) {
        return R"({"card_type": 1, "id": )" + std::to_string(id) + R"(, "rfid_number": )" + number +
               R"(, "expiry_date": null})";
    };
    const std::string anna = member(42, card(301, R"("1a2b3c4d")"));
    const std::string annaPadded = member(42, card(302, R"("001a2b3c4d")"));
    const std::string annaNoCards = member(42, "");
    const std::string bo = member(43, card(401, R"("5e6f7a8b")"));
    const std::string cid = member(44, card(501, R"("9c0d1e2f")"));
    const std::string dora = member(45, card(601, R"("1a2b3c4d")"));
    // These card numbers are JSON numbers, not texts. They still match as texts, padding included:
    // "0012345678" matches 12345678.
    const std::string annaNumber = member(42, card(303, "12345678"));
    const std::string boNumber = member(43, card(402, "87654321"));
    struct Case {
        std::string answer;
        std::string card_number;
        bool taken;
        int id;              // the member read
        int logged_card_id;  // 0: none of the member's cards is the login's
        const char* shows;
    };
    // Entries with the same id count as one member. If exactly one member holds the card, that
    // member is taken; two different holders take none. One member holding only other cards is
    // still taken, with logged card id 0.
    const Case cases[] = {
        {"[" + anna + "]", "1a2b3c4d", true, 42, 301, "array root, one member holding the card"},
        {"[" + bo + "]", "1a2b3c4d", true, 43, 0, "array root, one member holding other cards only"},
        {"[" + bo + "," + anna + "]", "1a2b3c4d", true, 42, 301, "array root, the holder listed second"},
        {"[" + bo + "," + cid + "]", "1a2b3c4d", false, 0, 0, "array root, no holder"},
        {"[" + anna + "," + dora + "]", "1a2b3c4d", false, 0, 0, "array root, two holders"},
        {R"({"42": )" + anna + "}", "1a2b3c4d", true, 42, 301, "object root, one member"},
        {R"({"43": )" + bo + "}", "1a2b3c4d", true, 43, 0, "object root, one member holding other cards only"},
        {R"({"43": )" + bo + R"(, "42": )" + anna + "}", "1a2b3c4d", true, 42, 301,
         "object root, the holder is not the first value"},
        {R"({"43": )" + bo + R"(, "44": )" + cid + "}", "1a2b3c4d", false, 0, 0, "object root, no holder"},
        {R"({"42": )" + anna + R"(, "45": )" + dora + "}", "1a2b3c4d", false, 0, 0, "object root, two holders"},
        {"[" + anna + "," + annaPadded + "]", "1a2b3c4d", true, 42, 301,
         "one member listed once per matching card"},
        {R"({"a": )" + anna + R"(, "b": )" + annaPadded + "}", "1a2b3c4d", true, 42, 301,
         "object root, one member listed twice"},
        {"[" + annaNoCards + "," + bo + "," + annaPadded + "]", "1a2b3c4d", true, 42, 302,
         "one member listed twice beside another: read from the entry that holds the card"},
        {"[" + anna + "," + annaPadded + "," + dora + "]", "1a2b3c4d", false, 0, 0,
         "one member listed twice, and another holder"},
        {"[" + bo + "," + bo + "]", "1a2b3c4d", true, 43, 0, "one member holding other cards, listed twice"},
        {"[" + boNumber + "," + annaNumber + "]", "12345678", true, 42, 303, "card numbers sent as JSON numbers"},
        {"[" + annaNumber + "]", "0012345678", true, 42, 303, "a JSON number card and a padded login card"},
        {R"([{"first_name": "no id"},)" + anna + "]", "1a2b3c4d", true, 42, 301,
         "an entry without an id is another member"},
        {R"([{"id": 99999999999}, )" + anna + "]", "1a2b3c4d", true, 42, 301,
         "an entry whose id cannot be read is another member"},
        {"[]", "1a2b3c4d", false, 0, 0, "no member listed"},
        {"{}", "1a2b3c4d", false, 0, 0, "no member listed, object root"},
    };
    for (const Case& c : cases) {
        // The result, the id and the logged card are checked for every case, whether the member is
        // taken or not.
        EXPECT_EQ(Parse(c.answer, c.card_number), c.taken) << c.shows;
        EXPECT_EQ(current_person_->id, c.id) << c.shows;
        EXPECT_EQ(current_person_->logged_card_id, c.logged_card_id) << c.shows;
        if (c.taken) {
            // The first name shows that the fields came from the chosen entry. With annaNoCards,
            // bo and annaPadded that is the padded entry, card 302.
            EXPECT_EQ(current_person_->first_name, L"M" + std::to_wstring(c.id)) << c.shows;
        }
    }
}

TEST_F(PersonparserTest, NoMemberLeavesExactlyOneNewRecord)
{
    // An empty list fails, yet the reader still leaves a single new member: id 0, the starting
    // weight and age, and its read time set.
    ASSERT_FALSE(Parse("[]"));
    const webPerson& person = *current_person_;
    EXPECT_EQ(person.id, 0);
    EXPECT_EQ(person.weight, 60000);
    EXPECT_EQ(person.age, 30);
    EXPECT_GT(person.read_time, 0);
    // A failed read does not stop the next one: the following valid answer is taken normally.
    ASSERT_TRUE(Parse(Fixture("person/valid.json")));
    EXPECT_EQ(current_person_->id, 77);
}

TEST_F(PersonparserTest, ServiceWritesNoDebugLines)
{
    // No sink installed: the reader behaves alike and writes nowhere.
    EXPECT_FALSE(DebugOutputEnabled());
    EXPECT_FALSE(Parse(Fixture("person/missing_id.json")));
    EXPECT_FALSE(Parse(Fixture("person/card_without_expiry.json")));
}

}  // namespace
