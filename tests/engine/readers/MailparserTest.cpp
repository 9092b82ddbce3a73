// The mail reader: messages appended to the member's mails in answer order.
#include "engine/readers/Mailparser.h"

#include "tests/engine/readers/ReaderTestSupport.h"

namespace {

using namespace reader_test;

// Each test starts with message 500 already held by the member, so the results show that messages
// are appended after it rather than replacing it.
class MailparserTest : public ReadersTest {
protected:
    void SetUp() override
    {
        ReadersTest::SetUp();
        auto earlier = std::make_unique<WebMail>();
        earlier->id = 500;
        person_.mails.push_back(std::move(earlier));
    }
    // A fixed time zone makes the local times read from "sent_at" fixed: Berlin is UTC+1 in March.
    ScopedTimeZone zone_{"Europe/Berlin"};
    webPerson person_;

    // The message ids come back in held order, so checks see the position of each appended
    // message.
    std::vector<int> MailIds() const
    {
        std::vector<int> ids;
        for (const auto& mail : person_.mails)
            ids.push_back(mail->id);
        return ids;
    }
};

struct MailsCase {
    const char* fixture;
    bool result;
    std::vector<int> ids;  // the member had message 500 before
    const char* shows;
};

TEST_F(MailparserTest, TableOfAnswers)
{
    const MailsCase cases[] = {
        {"mails/valid.json", true, {500, 1, 12}, "two messages after the earlier one"},
        {"mails/missing_read_at.json", false, {500, 1}, "the second lacks \"read_at\": the first stays"},
        {"mails/wrong_type.json", true, {500, 0}, "an id that is an array holds no number: 0"},
        {"mails/null.json", true, {500}, "a null answer has no message"},
        {"mails/empty.json", true, {500}, "an empty list"},
        {"mails/not_json.txt", false, {500}, "a text that is no JSON"},
    };
    for (const auto& c : cases) {
        // Cutting back to the one earlier message undoes what the previous case appended. A
        // failure that leaves partial results (missing_read_at keeps message 1) is then seen on
        // its own.
        person_.mails.resize(1);
        EXPECT_EQ(ParseMailsText(&person_, Fixture(c.fixture)), c.result) << c.shows;
        EXPECT_EQ(MailIds(), c.ids) << c.shows;
    }
}

TEST_F(MailparserTest, MessageFields)
{
    ASSERT_TRUE(ParseMails(&person_, FixtureJson("mails/valid.json")));
    ASSERT_EQ(person_.mails.size(), 3u);
    const WebMail& welcome = *person_.mails[1];
    EXPECT_EQ(welcome.subject, "Welcome");
    // The body is the one wide text field, and the umlauts survive the conversion.
    EXPECT_EQ(welcome.body, L"Grüße aus dem Studio");
    EXPECT_EQ(welcome.sender_fullname, "Front desk");
    EXPECT_DOUBLE_EQ(welcome.sent_at, EncodeDateTime(2024, 3, 5, 11, 0, 0));  // UTC+1
    EXPECT_EQ(welcome.read_at, 0);

    const WebMail& second = *person_.mails[2];
    EXPECT_EQ(second.id, 12);               // 12.9 cut toward zero
    EXPECT_EQ(second.subject, "null");      // a null read as text
    EXPECT_EQ(second.body, L"");
    EXPECT_EQ(second.sender_fullname, "Coach Émile");  // UTF-8 keeps every character
    EXPECT_DOUBLE_EQ(second.sent_at, EncodeDateTime(2024, 3, 6, 1, 0, 0));
    EXPECT_EQ(second.read_at, 0);
}

TEST_F(MailparserTest, ValuesAndRootShapes)
{
    struct Case {
        const char* answer;
        bool result;
        std::size_t appended;
    };
    const char* const mail_keys = R"("subject": "s", "body": "b", "sender_fullname": "f", "sent_at": null)";
    // A "read_at" that is no date fails the message, and nothing is appended for it.
    const std::string read_at_not_a_date = std::string(R"([{"id": 1, )") + mail_keys + R"(, "read_at": "soon"}])";
    const std::string id_null = std::string(R"([{"id": null, )") + mail_keys + R"(, "read_at": null}])";
    // With an object root each value is read as one message, so two are appended.
    const std::string object_root = std::string(R"({"a": {"id": 1, )") + mail_keys + R"(, "read_at": null}, "b": {"id": 2, )" +
                                    mail_keys + R"(, "read_at": null}})";
    const Case cases[] = {
        {read_at_not_a_date.c_str(), false, 0},
        {id_null.c_str(), true, 1},
        {object_root.c_str(), true, 2},
        {"12", true, 0},
        {R"("text")", true, 0},
        {"[7]", false, 0},
    };
    for (const auto& c : cases) {
        // Starting empty makes the count of appended messages exact.
        person_.mails.clear();
        EXPECT_EQ(ParseMailsText(&person_, c.answer), c.result) << c.answer;
        EXPECT_EQ(person_.mails.size(), c.appended) << c.answer;
    }
}

// Without a member the reader fails as soon as there is a message to store. An empty list needs no
// member and succeeds.
TEST_F(MailparserTest, NoMemberToTakeTheMessages)
{
    EXPECT_FALSE(ParseMails(nullptr, FixtureJson("mails/valid.json")));
    EXPECT_TRUE(ParseMails(nullptr, FixtureJson("mails/empty.json")));
}

// The reader does not remove duplicates: a repeated answer appends its messages again after the
// first copies.
TEST_F(MailparserTest, SameAnswerTwiceListsEachMessageTwice)
{
    const JsonNode answer = FixtureJson("mails/valid.json");
    ASSERT_TRUE(ParseMails(&person_, answer));
    ASSERT_TRUE(ParseMails(&person_, answer));
    EXPECT_EQ(MailIds(), (std::vector<int>{500, 1, 12, 1, 12}));
}

}  // namespace
