// Server answers of any plausible size, as the built service meets them: an
// object root of hundreds of activities or machines, a member object of
// hundreds of fields, and answers refused for their shape, whose log lines
// say why.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/ServiceChildTest.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace servicetest;
using machine::MachineLine;

constexpr const char* kPassword = "wide-Secret-pw";
// More than the 512 children an answer's object was once held to.
constexpr int kWide = 600;

// An object root of `count` members: `member(i)` for i = 0, 1, ..., the
// last one `last` (the entry the gym's machine needs).
template <typename Member>
std::string ObjectRoot(int count, Member member, const std::string& last) {
    std::string text = "{";
    for (int i = 0; i + 1 < count; ++i) {
        text += "\"" + std::to_string(i) + "\":" + member(i) + ",";
    }
    return text + "\"" + std::to_string(count - 1) + "\":" + last + "}";
}

std::string OtherActivity(int i) {
    const std::string id = std::to_string(1000 + i);
    return R"({"id":)" + id + R"(,"facility":3,"picture":"Row )" + id +
           R"(","all_activity":{"activity_type":14,"machine":)" + std::to_string(2000 + i) +
           R"(,"machine_mode":0,"name":"Row","picture":"Row"}})";
}

std::string OtherMachine(int i) {
    return R"({"id":)" + std::to_string(2000 + i) + R"(,"machine_id":9,"manufacturer":5,"name":"Rower","body":"r"})";
}

const std::string kBike =
    R"({"id":101,"facility":3,"picture":"Ride","all_activity":{"activity_type":13,"machine":1,"machine_mode":0,)"
    R"("name":"Ride","picture":"Ride"}})";
const std::string kBikeMachine = R"({"id":1,"machine_id":1,"manufacturer":5,"name":"Bike","body":"b"})";

// The member object with `count` more fields of no meaning around its own.
std::string WideMember(const gym::Member& member, int count) {
    std::string fields;
    for (int i = 0; i < count; ++i) {
        fields += "\"extra_" + std::to_string(i) + "\":\"x\",";
    }
    std::string object = gym::MemberObject(member);
    return "{" + fields + object.substr(1);
}

class WideAnswerEndToEnd : public ServiceRunTest {
protected:
    WideAnswerEndToEnd() : ServiceRunTest(kPassword) {}
};

// A server that sends its activities and its machines as object roots of
// 600 entries (about 90 KB), and a member of 600 more fields: the service
// starts, opens the bike's port, and the member is greeted.
TEST_F(WideAnswerEndToEnd, ObjectRootsOfHundredsOfEntriesAndAWideMemberAreRead) {
    server_.SetAnswer("GET", gym::kActivitiesTarget, {200, ObjectRoot(kWide, OtherActivity, kBike)});
    server_.SetAnswer("GET", gym::kMachinesTarget, {200, ObjectRoot(kWide, OtherMachine, kBikeMachine)});
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    server_.SetAnswer("GET", gym::UserTarget(member), {200, "[" + WideMember(member, kWide) + "]"});
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); }))
        << testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(anna.Login));
    EXPECT_TRUE(line.WaitForLine(anna.Reply, Deadline)) << child_->Err();
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(child_->Err().find("unreadable"), std::string::npos) << child_->Err();
}

// An answer refused for its shape says why in the log, never "no JSON" for
// a JSON text.
TEST_F(WideAnswerEndToEnd, ARefusedStartUpAnswerSaysWhy) {
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    struct Case {
        const char* target;
        std::string answer;
        const char* request;
        const char* line;
        const char* shows;
    } const cases[] = {
        {gym::kActivitiesTarget, "{\"a\":" + deep + "}", "available activities",
         "failed: HTTP 200 OK, the answer cannot be read: nested deeper than 64 levels", "activities nested too deep"},
        {gym::kMachinesTarget, "[" + deep + "]", "machines list",
         "failed: HTTP 200 OK, the answer cannot be read: nested deeper than 64 levels", "machines nested too deep"},
        {gym::kEquipmentTarget, deep, "equipment record",
         "failed: HTTP 200 OK, the answer cannot be read: nested deeper than 64 levels",
         "the equipment record nested too deep"},
        {gym::kActivitiesTarget, R"({"a":1,)", "available activities",
         "failed: HTTP 200 OK, the answer cannot be read: not JSON (unreadable at byte", "activities that are no JSON"},
        {gym::kMachinesTarget, "42", "machines list",
         "failed: HTTP 200 OK, the answer cannot be read: neither an object nor an array", "a number for the machines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        gym::ServeStartup(server_);
        server_.SetAnswer("GET", c.target, {200, c.answer});
        ASSERT_NO_FATAL_FAILURE(Start());
        EXPECT_TRUE(WaitUntil([&] {
            const std::string err = child_->Err();
            const std::size_t at = err.find(c.line);
            return at != std::string::npos && err.rfind(c.request, at) != std::string::npos;
        })) << child_->Err();
        ASSERT_NO_FATAL_FAILURE(Stop());
        EXPECT_EQ(child_->Err().find("no JSON"), std::string::npos) << child_->Err();
    }
}

}  // namespace
