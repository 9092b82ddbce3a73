// The server link against local HTTPS servers playing the primary and the
// second gym server: the exact request sequences of the start-up chain, its
// failures and retries, the second server given up when refused or out of
// reach, answers matched to their requests, the server switch and the link's
// settings.
#include "engine/server/Ccommunicationctrl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/text/Text.h"
#include "engine/machine_link/Serialdataparser.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace {

using namespace server_test;
using RequestList = std::vector<std::pair<std::string, std::string>>;

// The three start-up requests in the order the link sends them: equipment record, then activities,
// then machines. Tests compare each server's recorded request lines to this exactly, so an extra,
// missing or reordered request fails them.
const RequestList kStartupChain = {
    {"GET", kEquipmentTarget}, {"GET", kActivitiesTarget}, {"GET", kMachinesTarget}};

// The tests read these tables back after a good start-up: equipment id 7, activity 101 and machine
// id 1 from the primary server, and 9, 201 and 2 from the second server. Distinct numbers show
// which server's tables ended up in the Primary, Secondary and Active globals.
const StartupTables kPrimaryTables{7, 101, 1};
const StartupTables kSecondTables{9, 201, 2};

// Plays the front end of the start-up: on COMM_START_DONE it runs the chain
// once on the second server when one is configured, else restores the
// primary server and deletes the link; on COMM_FAILED it asks again, up to a
// number of times.
class StartupFrontEnd {
public:
    // Each COMM_FAILED uses up one retry. With 0, the first failure is recorded but nothing is
    // asked again, and done_ is never set. The tests that pass 0 therefore wait for the first code
    // instead of calling WaitUntilDone.
    explicit StartupFrontEnd(int retries = 5) : retriesLeft_(retries)
    {
        // The handler captures this, so the object must outlive the window. The destructor
        // deallocates it for that reason.
        window_ = AllocateHWnd([this](const WindowMessage& message) { OnCommResult(message); });
    }
    ~StartupFrontEnd() { DeallocateHWnd(window_); }

    void Start()
    {
        // The link id L"1", read as hex, is what comes back as the LParam of every posted result,
        // so ids should hold 1 for each code.
        link_ = std::make_unique<CommunicationCtrl>(L"1", "0");
        // The owner is set before the first request so its result is posted here. A link without
        // an owner still runs its chain but posts nothing.
        link_->SetOwnerWindow(window_);
        link_->RequestEquipment();
    }
    // done_ is only set in the handler after the final COMM_START_DONE, so this returns true only
    // once the link has been restored to the primary server and deleted.
    bool WaitUntilDone() { return RunUntil([this] { return done_; }); }

    // codes and ids hold every WM_COMM_RESULT in arrival order, including the codes that led to
    // retries, so tests can compare the whole sequence.
    std::vector<WPARAM> codes;
    std::vector<LPARAM> ids;
    // finalServer is read just before the link is deleted, because ConnectedServer cannot be asked
    // afterwards.
    LinkServer finalServer = LinkServer::None;
    CommunicationCtrl* Link() { return link_.get(); }
    WindowHandle Window() const { return window_; }

private:
    // Runs on the message loop for every message to this window. Only WM_COMM_RESULT is recorded;
    // anything else returns at once.
    void OnCommResult(const WindowMessage& message)
    {
        if (message.Msg != WM_COMM_RESULT)
            return;
        codes.push_back(message.WParam);
        ids.push_back(message.LParam);
        if (message.WParam == COMM_START_DONE) {
            // secondTried_ lets the second chain run only once. When it ends with COMM_START_DONE,
            // including after the second server was dropped, the next branch restores the primary
            // server instead of starting the second chain again.
            if (SecondaryServerConfigured && !secondTried_) {
                secondTried_ = true;
                link_->InitSecondaryServer();
                return;
            }
            link_->RestorePrimaryServer();
            finalServer = link_->ConnectedServer();
            // done_ is set only after the reset, so a test that leaves WaitUntilDone finds the
            // link already deleted and Link() null.
            link_.reset();  // releases this window from inside its own handler
            done_ = true;
        } else if (message.WParam == COMM_FAILED && retriesLeft_ > 0) {
            --retriesLeft_;
            link_->RequestEquipment();
        }
    }

    WindowHandle window_ = NullWindow;
    std::unique_ptr<CommunicationCtrl> link_;
    bool secondTried_ = false;
    bool done_ = false;
    int retriesLeft_;
};

// The server tables and flags such as UseSecondaryServer are process globals. Resetting them
// before and after each test keeps one test's tables from being seen by the next.
class CommunicationCtrlTest : public testing::Test {
protected:
    void SetUp() override { ResetGlobalsForTest(); }
    void TearDown() override
    {
        // The background retry is ended before the globals are reset, so a retry started by one
        // test cannot write Secondary tables into the next test.
        SecondServerRetry::End();
        ResetGlobalsForTest();
    }

    // Settings.ini for the primary server and, when given, a second one;
    // then loads them as the front ends do.
    void WriteSettings(const std::string& secondAddress = {}, std::map<std::string, std::string> extra = {})
    {
        // CaCertificateFile is always written, since the test without it shows that no request
        // reaches the local server without the gym's CA.
        std::map<std::string, std::string> keys = {{"Address", primary_.Address()},
                                                   {"AuthUsername", "prim-user"},
                                                   {"AuthPassword", "prim-pw"},
                                                   {"CaCertificateFile", LocalHttpsServer::CaFile()}};
        // The secondary keys are written only when an address is given. Without them no second
        // server is configured, and a switch to it fails.
        if (!secondAddress.empty()) {
            keys["SecondaryAddress"] = secondAddress;
            keys["SecondaryUsername"] = "second-user";
            keys["SecondaryPassword"] = "second-pw";
        }
        // Extra keys are applied last, so they override the defaults above. For example, Address
        // "" empties the primary address.
        for (auto& [key, value] : extra)
            keys[key] = value;
        settings_.Write(keys);
        // The file is loaded right after writing, so the globals hold the new values before any
        // link is made.
        LoadSettings();
    }

    // A case of a table: the primary server alone, its start-up answers
    // good, nothing asked yet.
    void ServeAFreshPrimary()
    {
        // Each table case starts from empty globals and an empty request record. Without
        // ClearRequests, RequestLines would also hold the requests of earlier cases.
        ResetGlobalsForTest();
        primary_.ClearRequests();
        WriteSettings();
        ServeStartup(primary_, kPrimaryTables);
    }

    // Every recorded request must carry the Basic header of the given account. A request sent with
    // the other server's account fails the check and names its target.
    void ExpectAuthorization(const LocalHttpsServer& server, const std::string& user, const std::string& password)
    {
        for (const RecordedRequest& request : server.Requests())
            EXPECT_EQ(request.Header("Authorization"), BasicAuthorization(user, password)) << request.Target;
    }

    // Built with true. The service test builds one with false and gets no ServerData debug lines.
    CapturedOutput output_{true};
    TempSettings settings_;
    LocalHttpsServer primary_;
    LocalHttpsServer second_;
};

TEST_F(CommunicationCtrlTest, PrimaryOnlyChainIsThreeRequestsAndOneStartDone)
{
    WriteSettings();
    ServeStartup(primary_, kPrimaryTables);
    StartupFrontEnd frontEnd;
    frontEnd.Start();
    // The chain runs apart from the caller, so the link is already pending right after Start and
    // before any answer is handled.
    EXPECT_TRUE(frontEnd.Link()->RequestPending());
    ASSERT_TRUE(frontEnd.WaitUntilDone());

    // One pass, no repeats. Each GET has an empty body, and every request uses the primary
    // account.
    EXPECT_EQ(RequestLines(primary_), kStartupChain);
    for (const RecordedRequest& request : primary_.Requests())
        EXPECT_TRUE(request.Body.empty());
    ExpectAuthorization(primary_, "prim-user", "prim-pw");
    EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_START_DONE}));
    // The single COMM_START_DONE carries LParam 1, the link id read as hex.
    EXPECT_EQ(frontEnd.ids, (std::vector<LPARAM>{1}));
    EXPECT_EQ(PrimaryEquipmentId, 7);
    EXPECT_TRUE(PrimaryAvailableActivities.contains(101));
    ASSERT_EQ(PrimaryMachines.size(), 1u);
    EXPECT_TRUE(ActiveAvailableActivities.contains(101));
    EXPECT_EQ(ActiveMachines.size(), 1u);
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_EQ(frontEnd.finalServer, LinkServer::Primary);

    const auto lines = output_.DebugLines(DebugMemo::ServerData);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 is a starts-with check on the last ServerData line.
    EXPECT_EQ(lines.back().rfind(L"Primary server: 1 thread:", 0), 0u);
    EXPECT_TRUE(lines.back().ends_with(L" IN: Got the machines!"));
}

TEST_F(CommunicationCtrlTest, ActivitiesWithValuesOfAnUnexpectedTypeDoNotStopTheStartUp)
{
    WriteSettings();
    ServeStartup(primary_, kPrimaryTables);
    // This answer gives facility as an object, picture as a list, and machine and machine_mode in
    // unexpected types. The start-up still ends with one COMM_START_DONE.
    primary_.SetAnswer("GET", kActivitiesTarget,
                       {200, R"([{"id":101,"facility":{"id":3},"picture":["Ride"],"all_activity":{"activity_type":13,)"
                             R"("machine":{"id":1},"machine_mode":[0],"name":"Ride","picture":"Ride"}}])"});
    StartupFrontEnd frontEnd;
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());
    EXPECT_EQ(RequestLines(primary_), kStartupChain);
    EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_START_DONE}));
    ASSERT_TRUE(ActiveAvailableActivities.contains(101));
    // The facility given as {"id":3} is not read as 3. The activity is kept with facility 0.
    EXPECT_EQ(ActiveAvailableActivities.at(101).facility, 0);
}

TEST_F(CommunicationCtrlTest, PrimaryThenSecondChainEndsOnThePrimaryServer)
{
    // Both servers answer well. The chain runs on the primary server, then once on the second
    // server, and ends back on the primary server.
    WriteSettings(second_.Address());
    ServeStartup(primary_, kPrimaryTables);
    ServeStartup(second_, kSecondTables);
    StartupFrontEnd frontEnd;
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());

    EXPECT_EQ(RequestLines(primary_), kStartupChain);
    EXPECT_EQ(RequestLines(second_), kStartupChain);
    ExpectAuthorization(primary_, "prim-user", "prim-pw");
    ExpectAuthorization(second_, "second-user", "second-pw");
    EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_START_DONE, COMM_START_DONE}));
    EXPECT_EQ(PrimaryEquipmentId, 7);
    EXPECT_EQ(SecondaryEquipmentId, 9);
    // Each server's tables stay apart. The second server's activity 201 and machine 2 are kept
    // only in the Secondary globals.
    EXPECT_TRUE(SecondaryAvailableActivities.contains(201));
    EXPECT_FALSE(SecondaryAvailableActivities.contains(101));
    ASSERT_EQ(SecondaryMachines.size(), 1u);
    EXPECT_EQ(SecondaryMachines[0].id, 2);

    // At the end the primary server is in use again, with its tables.
    EXPECT_TRUE(SecondaryServerConfigured);
    // SecondaryServerConfigured stays true while UseSecondaryServer is false: the second server is
    // known but not in use.
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_EQ(frontEnd.finalServer, LinkServer::Primary);
    EXPECT_TRUE(ActiveAvailableActivities.contains(101));
    EXPECT_FALSE(ActiveAvailableActivities.contains(201));
    ASSERT_EQ(ActiveMachines.size(), 1u);
    EXPECT_EQ(ActiveMachines[0].id, 1);

    const auto lines = output_.DebugLines(DebugMemo::ServerData);
    // True when some ServerData line starts with start and ends with end. An empty end matches any
    // ending.
    auto has = [&lines](const std::wstring& start, const std::wstring& end) {
        for (const std::wstring& line : lines) {
            if (line.rfind(start, 0) == 0 && line.ends_with(end))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has(L"Initializing second server = " + Utf8ToWide(second_.Address()), L""));
    EXPECT_TRUE(has(L"Secondary server: 1 thread:", L" IN: Got the Available Activities!"));
    EXPECT_TRUE(has(L"Changing to primary server = " + Utf8ToWide(primary_.Address()), L""));
}

TEST_F(CommunicationCtrlTest, SecondServerRefusingWithInvalidIsDropped)
{
    WriteSettings(second_.Address());
    ServeStartup(primary_, kPrimaryTables);
    // The second server refuses its first request with 401.
    second_.SetAnswer("GET", kEquipmentTarget, {401, "{\"detail\":\"Invalid username/password.\"}"});
    StartupFrontEnd frontEnd;
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());

    EXPECT_EQ(RequestLines(primary_), kStartupChain);
    // Only the equipment request reached the second server. A refusal stops its chain at once, and
    // the front end still gets a second COMM_START_DONE.
    EXPECT_EQ(RequestLines(second_), (RequestList{{"GET", kEquipmentTarget}}));
    EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_START_DONE, COMM_START_DONE}));
    EXPECT_FALSE(SecondaryServerConfigured);
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_EQ(SecondaryEquipmentId, 0);
    EXPECT_EQ(frontEnd.finalServer, LinkServer::Primary);
    EXPECT_TRUE(ActiveAvailableActivities.contains(101));
    EXPECT_FALSE(SecondServerRetry::Running()) << "a refusal is an answer: not tried again";
    const auto lines = output_.DebugLines(DebugMemo::ServerData);
    bool found = false;
    for (const std::wstring& line : lines)
        found = found || line.ends_with(L" IN: Second Server Failed to parse aslogged equip.id!");
    EXPECT_TRUE(found);
}

TEST_F(CommunicationCtrlTest, UnreachableSecondServerIsGivenUpAfterItsAttempts)
{
    // LocalHttpsServer::ClosedPort() supplies the port, so the second server cannot be reached at
    // that address.
    const std::string closed = "127.0.0.1:" + std::to_string(LocalHttpsServer::ClosedPort());
    WriteSettings(closed);
    ServeStartup(primary_, kPrimaryTables);
    // Ten retries is more than the second chain's attempts need, so the front end does not stop
    // asking before the link gives up.
    StartupFrontEnd frontEnd(10);
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());

    // The second chain fails and is repeated; no COMM_START_DONE (and so no
    // port) while it fails; after the last attempt the start-up ends on the
    // primary server.
    std::vector<WPARAM> expected{COMM_START_DONE};
    // With three attempts the codes are START_DONE from the primary chain, then FAILED and FAILED,
    // then START_DONE. The last failed attempt ends the start-up on the primary server instead of
    // posting COMM_FAILED.
    for (int i = 1; i < SECOND_SERVER_START_ATTEMPTS; ++i)
        expected.push_back(COMM_FAILED);
    expected.push_back(COMM_START_DONE);
    EXPECT_EQ(frontEnd.codes, expected);
    EXPECT_EQ(RequestLines(primary_), kStartupChain);
    EXPECT_FALSE(SecondaryServerConfigured);
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_EQ(frontEnd.finalServer, LinkServer::Primary);
    EXPECT_TRUE(ActiveAvailableActivities.contains(101));
    // Giving up on the second server at start-up leaves a background retry running. TearDown ends
    // it.
    EXPECT_TRUE(SecondServerRetry::Running());
}

TEST_F(CommunicationCtrlTest, ASecondServerDownAtStartUpIsUsedOnceItAnswers)
{
    // Pauses start at 100 ms, double and are capped at 400 ms. Over four pauses this gives 100,
    // 200, 400 and 400, which is the list checked below.
    SecondServerRetry::SetPolicy({100, 400});
    WriteSettings(second_.Address());
    ServeStartup(primary_, kPrimaryTables);
    ServeStartup(second_, kSecondTables);
    // Down for the start-up's three tries and the first three background
    // ones, then back.
    std::vector<CannedAnswer> equipment(6, CannedAnswer(503, R"({"detail":"Service unavailable."})"));
    // The seventh equipment answer is the first good one. Six 503s come first: three for the
    // start-up's tries and three for the background tries.
    equipment.emplace_back(200, "[{\"id\":9}]");
    second_.SetAnswers("GET", kEquipmentTarget, equipment);
    StartupFrontEnd frontEnd(10);
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());
    // The start-up still ends on the primary server after three failed tries of the second server.
    EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_START_DONE, COMM_FAILED, COMM_FAILED, COMM_START_DONE}));
    EXPECT_FALSE(SecondaryServerConfigured);

    // A machine link made while the second server is left out.
    RecordingWindow owner;
    // This machine link is made while the second server is left out. It is used at the end to show
    // that it asks the second server once that server is back.
    CommunicationCtrl machine(L"0105", "ttyUSB0");
    machine.SetOwnerWindow(owner.Handle());

    // Waits up to 30 s for the background retry to reach the second server and stop.
    ASSERT_TRUE(RunUntil([] { return !SecondServerRetry::Running(); }, 30s));
    EXPECT_TRUE(SecondaryServerConfigured);
    EXPECT_EQ(SecondaryEquipmentId, 9);
    EXPECT_TRUE(SecondaryAvailableActivities.contains(201));
    ASSERT_EQ(SecondaryMachines.size(), 1u);
    // The machine links' server in use and its tables were left alone.
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_TRUE(ActiveAvailableActivities.contains(101));
    EXPECT_FALSE(ActiveAvailableActivities.contains(201));
    EXPECT_TRUE(PrimaryAvailableActivities.contains(101));
    EXPECT_FALSE(PrimaryAvailableActivities.contains(201));
    ASSERT_EQ(ActiveMachines.size(), 1u);
    EXPECT_EQ(ActiveMachines[0].id, 1);
    // The background retry sends nothing to the primary server; it still holds only the one
    // start-up chain.
    EXPECT_EQ(RequestLines(primary_), kStartupChain);
    // A growing pause, capped, while the background tries fail as the
    // start-up's did.
    std::vector<std::string> pauses;
    // Only the part from "next try in" onwards is kept, so the comparison does not depend on the
    // rest of the log line.
    for (const std::string& line : output_.LogLines()) {
        if (line.starts_with("Second server: next try in "))
            pauses.push_back(line.substr(line.find("next try in ")));
    }
    EXPECT_EQ(pauses, (std::vector<std::string>{"next try in 100 ms", "next try in 200 ms", "next try in 400 ms",
                                                "next try in 400 ms"}));
    // Each failed try the same way: one warning saying why, its repeats
    // limited.
    EXPECT_EQ(output_.LogLinesContaining("Second server: background try"), 1u);
    // The one warning names the try number, the server address and the request that failed.
    EXPECT_EQ(output_.LogLinesContaining("Second server: background try 1 failed: Second server \"" +
                                         second_.Address() + "\": equipment record"),
              1u);
    // HTTP 503 appears twice in the whole log across nine failed 503 answers: once from the
    // start-up and once from the background tries.
    EXPECT_EQ(output_.LogLinesContaining("HTTP 503"), 1u + 1u) << "the start-up's line and the background's";

    // A card the primary server does not know is asked of the second server
    // again, also by the link made meanwhile.
    primary_.SetAnswer("GET", "mach-api/users/?shortcardrfid=a1b2c3d4", {200, "[]"});
    second_.SetAnswer("GET", "mach-api/users/?cardrfid=a1b2c3d4", {200, "[]"});
    std::string reply;
    machine.LoginByCard("a1b2c3d4", MachineFrame{"$05L20D4C3B2A10147\r", 2}, "01", reply);
    // The login ends with a message to the owner. The test then checks that the last request the
    // second server saw was the card lookup.
    ASSERT_TRUE(owner.WaitForMessages(1));
    EXPECT_EQ(RequestLines(second_).back(),
              (std::pair<std::string, std::string>{"GET", "mach-api/users/?cardrfid=a1b2c3d4"}));
}

TEST_F(CommunicationCtrlTest, SecondServerThatCannotBePointedAtEndsTheStartUp)
{
    // An address the link cannot point at drops the second server at once. There are no attempts
    // and no COMM_FAILED, just two COMM_START_DONE.
    WriteSettings("bad host/name");
    ServeStartup(primary_, kPrimaryTables);
    StartupFrontEnd frontEnd;
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());
    EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_START_DONE, COMM_START_DONE}));
    EXPECT_EQ(RequestLines(primary_), kStartupChain);
    EXPECT_FALSE(SecondaryServerConfigured);
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_EQ(frontEnd.finalServer, LinkServer::Primary);
}

TEST_F(CommunicationCtrlTest, SecondServerFailingLaterIsAskedAgainFromItsEquipmentRecord)
{
    WriteSettings(second_.Address());
    ServeStartup(primary_, kPrimaryTables);
    ServeStartup(second_, kSecondTables);
    // The machines list fails once, then is given.
    second_.SetAnswers("GET", kMachinesTarget, {{200, "not json"}, {200, "[{\"id\":2,\"machine_id\":1}]"}});
    StartupFrontEnd frontEnd;
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());
    // The failed machines step posts COMM_FAILED. The front end's retry then ends the start-up
    // with COMM_START_DONE.
    EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_START_DONE, COMM_FAILED, COMM_START_DONE}));
    // The retry starts again from the equipment record, so the second server sees the whole chain
    // twice: six requests.
    RequestList twice = kStartupChain;
    twice.insert(twice.end(), kStartupChain.begin(), kStartupChain.end());
    EXPECT_EQ(RequestLines(second_), twice);
    EXPECT_TRUE(SecondaryServerConfigured);
    EXPECT_EQ(SecondaryMachines.size(), 1u);
}

// One way the primary chain can fail. It holds the request given the bad answer and the requests
// sent up to and including that one.
struct PrimaryFailureCase {
    const char* what;
    const char* target;  // the request answered badly
    CannedAnswer answer;
    RequestList sentBeforeFailure;
    bool activitiesRead;
};

TEST_F(CommunicationCtrlTest, PrimaryFailuresEndInCommFailedAndTheRetryRunsTheWholeChain)
{
    // A 200 status is not enough: a refusal detail, a non-JSON body, a record without id and an
    // empty 204 each fail the step.
    const PrimaryFailureCase cases[] = {
        {"equipment refused", kEquipmentTarget, {200, "{\"detail\":\"Invalid token.\"}"},
         {{"GET", kEquipmentTarget}}, false},
        {"equipment not JSON", kEquipmentTarget, {200, "<html>oops</html>"}, {{"GET", kEquipmentTarget}}, false},
        {"equipment record without id", kEquipmentTarget, {200, "[{\"facility\":3}]"},
         {{"GET", kEquipmentTarget}}, false},
        {"equipment exchange without a body", kEquipmentTarget, {204}, {{"GET", kEquipmentTarget}}, false},
        {"activities 404", kActivitiesTarget, {404, "[]"}, {{"GET", kEquipmentTarget}, {"GET", kActivitiesTarget}},
         false},
        {"activities 301", kActivitiesTarget, CannedAnswer(301, "[]").With("Location", "https://127.0.0.1:1/"),
         {{"GET", kEquipmentTarget}, {"GET", kActivitiesTarget}}, false},
        {"activities unreadable", kActivitiesTarget, {200, "[{\"id\":5}]"},
         {{"GET", kEquipmentTarget}, {"GET", kActivitiesTarget}}, false},
        {"machines not JSON", kMachinesTarget, {200, "nope"}, kStartupChain, true},
        // A server error is never read as data, whatever its body holds.
        {"equipment 500 with a record", kEquipmentTarget, {500, "[{\"id\":7}]"}, {{"GET", kEquipmentTarget}},
         false},
        {"machines 503 with a list", kMachinesTarget, {503, "[{\"id\":1,\"machine_id\":1}]"}, kStartupChain, true},
    };
    // For "activities 404" the expected requests are equipment and activities, then the full chain
    // of equipment, activities and machines: five in all.
    for (const PrimaryFailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from clean globals and an empty request record.
        ServeAFreshPrimary();
        // The bad answer once, then a good one.
        std::vector<CannedAnswer> sequence{c.answer};
        // The good answer that follows is chosen by target, so the one retry can complete the
        // whole chain.
        if (std::string(c.target) == kEquipmentTarget)
            sequence.push_back({200, "[{\"id\":7}]"});
        else if (std::string(c.target) == kActivitiesTarget)
            sequence.push_back({200, "[{\"id\":101,\"facility\":3,\"picture\":\"Ride\",\"all_activity\":{"
                                     "\"activity_type\":13,\"machine\":1,\"machine_mode\":0,\"name\":\"Ride\"}}]"});
        else
            sequence.push_back({200, "[{\"id\":1,\"machine_id\":1,\"manufacturer\":5}]"});
        primary_.SetAnswers("GET", c.target, sequence);

        // One retry, so the codes must be exactly COMM_FAILED and then COMM_START_DONE.
        StartupFrontEnd frontEnd(1);
        frontEnd.Start();
        ASSERT_TRUE(frontEnd.WaitUntilDone());
        EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_FAILED, COMM_START_DONE}));
        RequestList expected = c.sentBeforeFailure;
        expected.insert(expected.end(), kStartupChain.begin(), kStartupChain.end());
        // The retry starts again from the equipment record, whichever step failed.
        EXPECT_EQ(RequestLines(primary_), expected);
        // After the retry the tables come from the good answers: equipment 7 and activity 101.
        EXPECT_EQ(PrimaryEquipmentId, 7);
        EXPECT_TRUE(PrimaryAvailableActivities.contains(101));
    }
}

// One odd entry of a list, or an equipment record sent as an object, never
// stops the start-up: it ends at once with the rest, and each odd entry is
// named once with its id.
TEST_F(CommunicationCtrlTest, AnOddEntryNeverStopsTheStartUp)
{
    // A valid activity 101. Every activities case pairs its odd entry with it, and the test checks
    // that 101 is still taken.
    const std::string good = R"({"id":101,"facility":3,"picture":"Ride","all_activity":{"activity_type":13,)"
                             R"("machine":1,"machine_mode":0,"name":"Ride","picture":"Ride"}})";
    struct Case {
        const char* shows;
        const char* target;
        std::string answer;
        const char* named;  // in the log; nullptr: nothing named
    };
    // Entries are named by id when it can be read. Otherwise they are named by position counted
    // from 1, so the null first entry is "entry 1 (no id)". 3000000000 is above 2147483647, so
    // such an id is "unreadable". A machine_id that is too large is still named by its own id, 9.
    const Case cases[] = {
        {"an activity whose all_activity is null", kActivitiesTarget,
         R"([{"id":55,"facility":3,"picture":"x","all_activity":null},)" + good + "]", "(id 55: "},
        {"an activity without a picture", kActivitiesTarget,
         R"([{"id":56,"facility":3,"all_activity":{"activity_type":13,"machine":1,"machine_mode":0}},)" + good + "]",
         "(id 56: "},
        {"a null activity", kActivitiesTarget, "[null," + good + "]", "(entry 1 (no id): "},
        {"an activity id above 2^31", kActivitiesTarget,
         R"([{"id":3000000000,"facility":3,"picture":"x","all_activity":{"activity_type":13,"machine":1,"machine_mode":0}},)" +
             good + "]",
         "(entry 1 (id unreadable): "},
        {"a machine id above 2^31", kMachinesTarget,
         R"([{"id":3000000000,"machine_id":1},{"id":1,"machine_id":1,"manufacturer":5}])", "(entry 1 (id unreadable): "},
        {"a machine_id above 2^31", kMachinesTarget,
         R"([{"id":9,"machine_id":3000000000},{"id":1,"machine_id":1,"manufacturer":5}])", "(id 9: "},
        {"the equipment record as an object", kEquipmentTarget, R"({"id":7,"facility":3})", nullptr},
    };
    // Each case uses three retries. The checks then require that none is used: one COMM_START_DONE
    // and a single chain.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        ServeAFreshPrimary();
        primary_.SetAnswer("GET", c.target, {200, c.answer});
        // Only the log lines written after this point belong to this case.
        const std::size_t linesBefore = output_.LogLines().size();
        StartupFrontEnd frontEnd(3);
        frontEnd.Start();
        ASSERT_TRUE(frontEnd.WaitUntilDone());
        EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_START_DONE}));
        EXPECT_EQ(RequestLines(primary_), kStartupChain);
        EXPECT_EQ(PrimaryEquipmentId, 7);
        EXPECT_TRUE(ActiveAvailableActivities.contains(101));
        ASSERT_FALSE(ActiveMachines.empty());
        // The last machine kept is the good one with id 1. For the machines cases, the odd first
        // entry is not taken in its place.
        EXPECT_EQ(ActiveMachines.back().id, 1);
        const std::vector<std::string> lines = output_.LogLines();
        std::size_t named = 0;
        for (std::size_t i = linesBefore; i < lines.size(); ++i) {
            if (c.named != nullptr && lines[i].find(c.named) != std::string::npos)
                ++named;
        }
        // The equipment record given as an object is taken without naming anything, so zero lines
        // are expected there.
        EXPECT_EQ(named, c.named != nullptr ? 1u : 0u) << ::testing::PrintToString(lines);
    }
}

// Answers of every shape and status a server, a proxy or a captive portal
// gives, at each start-up step: each is a failed step with one line naming
// the server, the request and why, never a crash, a hang or tables taken
// from it; and the start-up ends once the server answers properly.
TEST_F(CommunicationCtrlTest, EveryShapeOfAnswerAtEveryStartUpStep)
{
    // Each answer is tried at each of the three steps, and every pair must fail. That is fifteen
    // shapes for three targets, forty-five start-ups in all.
    const std::vector<std::pair<const char*, CannedAnswer>> answers = {
        {"a portal's login page", {200, "<!DOCTYPE html><html><body>Please log in</body></html>"}},
        {"a portal's redirect", CannedAnswer(302, "").With("Location", "http://portal.example/login?next=/x")},
        {"a proxy asking for its account", {407, "Proxy Authentication Required"}},
        {"a refused account", {401, R"({"detail":"Invalid username/password."})"}},
        {"forbidden", {403, R"({"detail":"You do not have permission to perform this action."})"}},
        {"not found", {404, "<html>Not Found</html>"}},
        {"too many requests", CannedAnswer(429, "slow down").With("Retry-After", "3600")},
        {"a bad gateway", {502, "<html>Bad Gateway</html>"}},
        {"a gateway time-out", {504, ""}},
        {"no body", {200, ""}},
        {"a JSON object of an error", {200, R"({"error":"maintenance","code":503})"}},
        {"cut-off JSON", {200, R"([{"id":1,"facility")"}},
        {"JSON nested too deep", {200, std::string(100, '[') + std::string(100, ']')}},
        {"a BOM and then JSON of another shape", {200, "\xEF\xBB\xBF" R"([[1,2],[3]])"}},
        {"bytes that are no text", {200, std::string("\x00\xff\xfe\x01", 4)}},
    };
    for (const char* target : {kEquipmentTarget, kActivitiesTarget, kMachinesTarget}) {
        for (const auto& [shows, answer] : answers) {
            SCOPED_TRACE(std::string(target) + ": " + shows);
            // Fresh globals, request record and settings for each target and shape pair.
            ResetGlobalsForTest();
            primary_.ClearRequests();
            WriteSettings();
            ServeStartup(primary_, kPrimaryTables);
            primary_.SetAnswer("GET", target, answer);
            // No retries. The test waits for the first code only.
            StartupFrontEnd frontEnd(0);
            const std::size_t linesBefore = output_.LogLines().size();
            frontEnd.Start();
            ASSERT_TRUE(RunUntil([&] { return !frontEnd.codes.empty(); }));
            // A COMM_START_DONE here means the bad answer was taken as data. The failure is
            // recorded, and the rest of the checks are skipped for this pair.
            if (frontEnd.codes.front() == COMM_START_DONE) {
                ADD_FAILURE() << "taken as a good answer";
                continue;
            }
            EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>{COMM_FAILED}));
            // The equipment id is stored before the next step, so it is 7 when a later step failed
            // and 0 when the equipment step itself failed.
            EXPECT_EQ(PrimaryEquipmentId, std::string(target) == kEquipmentTarget ? 0 : 7);
            EXPECT_TRUE(ActiveMachines.empty());
            // One line names the request that failed; none quotes the body.
            const std::vector<std::string> lines = output_.LogLines();
            // Exactly one line may name the request that failed, and no line may repeat text from
            // the portal page or its redirect target.
            std::size_t naming = 0;
            for (std::size_t i = linesBefore; i < lines.size(); ++i) {
                if (lines[i].find(std::string("GET ") + target) != std::string::npos)
                    ++naming;
                EXPECT_EQ(lines[i].find("Please log in"), std::string::npos) << lines[i];
                EXPECT_EQ(lines[i].find("next=/x"), std::string::npos) << lines[i];
            }
            EXPECT_EQ(naming, 1u) << ::testing::PrintToString(lines);
        }
    }
}

// Plays a front end on a simulated clock: after COMM_FAILED it waits the
// link's pause by adding it to the clock, not by sleeping, then asks again.
// `at` runs before each try with the clock's time.
class SimulatedStartup {
public:
    // at_ is called with the simulated time before each try. Tests use it to change the server's
    // answers as time passes.
    explicit SimulatedStartup(std::function<void(std::uint64_t)> at) : at_(std::move(at))
    {
        window_ = AllocateHWnd([this](const WindowMessage& message) { OnCommResult(message); });
    }
    ~SimulatedStartup() { DeallocateHWnd(window_); }

    void Start()
    {
        link_ = std::make_unique<CommunicationCtrl>(L"1", "0");
        link_->SetOwnerWindow(window_);
        // The first try happens at simulated time 0.
        at_(nowMs);
        link_->RequestEquipment();
    }
    // Up to 120 s of real time, since many retries run back to back without sleeping.
    bool WaitUntilDone() { return RunUntil([this] { return done; }, 120s); }

    std::uint64_t nowMs = 0;
    bool done = false;
    std::vector<std::uint32_t> pauses;
    std::vector<StartupWait> waits;

private:
    void OnCommResult(const WindowMessage& message)
    {
        if (message.Msg != WM_COMM_RESULT)
            return;
        if (message.WParam == COMM_START_DONE) {
            link_.reset();
            done = true;
            return;
        }
        if (message.WParam != COMM_FAILED)
            return;
        // The pause and the wait state are read right after each COMM_FAILED, so pauses[i] is the
        // pause that followed failure i+1.
        pauses.push_back(link_->StartupRetryPauseMs());
        waits.push_back(link_->StartupWaiting());
        // Adding the pause to the clock lets ten simulated minutes of retries run in a moment.
        nowMs += pauses.back();
        at_(nowMs);
        link_->RequestEquipment();
    }

    std::function<void(std::uint64_t)> at_;
    WindowHandle window_ = NullWindow;
    std::unique_ptr<CommunicationCtrl> link_;
};

// A wrong password for ten minutes: the server sees tens of refused logins,
// not one a second, each line says when the next try is, and once the
// account is taken the start-up ends within a minute. Failures of the same
// kind on a later step (a proxy's 503 on the machines list) back off too; a
// changed failure starts again from the first pause.
TEST_F(CommunicationCtrlTest, ARefusedAccountIsNotHammered)
{
    // Ten minutes in milliseconds: 600000.
    constexpr std::uint64_t kRefusedForMs = 10 * 60 * 1000;
    struct Case {
        const char* shows;
        const char* target;
        CannedAnswer refusal;
        std::size_t fewest;
        std::size_t most;
    };
    const Case cases[] = {
        {"401 with a JSON detail", kEquipmentTarget, {401, R"({"detail":"Invalid username/password."})"}, 10, 30},
        {"401 with an empty body", kEquipmentTarget, {401}, 10, 30},
        {"403 of a proxy, as a web page", kEquipmentTarget, {403, "<html><body>Forbidden</body></html>"}, 10, 30},
        {"503 on the machines list", kMachinesTarget, {503, "Service Unavailable"}, 10, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        ServeAFreshPrimary();
        const std::size_t linesBefore = output_.LogLines().size();
        std::optional<std::uint64_t> takenAtMs;
        std::uint64_t refusedTries = 0;
        SimulatedStartup frontEnd([&](std::uint64_t nowMs) {
            // Before ten minutes every try gets the refusal again. At the first try at or after
            // that time, the good answers are served once and takenAtMs is recorded.
            if (nowMs < kRefusedForMs) {
                primary_.SetAnswer("GET", c.target, c.refusal);
                ++refusedTries;
            } else if (!takenAtMs) {
                ServeStartup(primary_, kPrimaryTables);
                takenAtMs = nowMs;
            }
        });
        frontEnd.Start();
        // With the pauses checked below, tries fall at 0, 1, 3, 7, 15, 31 and 63 s: seven refused
        // tries in the first 63 s, and one a minute or so after that.
        ASSERT_TRUE(frontEnd.WaitUntilDone());

        EXPECT_GE(refusedTries, c.fewest) << ::testing::PrintToString(frontEnd.pauses);
        EXPECT_LE(refusedTries, c.most) << ::testing::PrintToString(frontEnd.pauses);
        ASSERT_TRUE(takenAtMs.has_value());
        // takenAtMs is only set once nowMs is at least kRefusedForMs, so the unsigned difference
        // cannot wrap.
        EXPECT_LE(*takenAtMs - kRefusedForMs, 60u * 1000) << "the start-up ends within a minute of the account";
        ASSERT_GE(frontEnd.pauses.size(), 7u);
        // The pause doubles from 1 s after each failure of the same kind, and the seventh reaches
        // 60 s, below the next doubling to 64 s.
        EXPECT_EQ(std::vector<std::uint32_t>(frontEnd.pauses.begin(), frontEnd.pauses.begin() + 7),
                  (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000}));

        // What a status text shows while it waits: why, and when next.
        const StartupWait& wait = frontEnd.waits.front();
        // The state after the first failure.
        EXPECT_TRUE(wait.Failing);
        EXPECT_NE(wait.Why.find("HTTP " + std::to_string(c.refusal.Status)), std::string::npos) << wait.Why;
        // NextTry is a real steady_clock time. The simulated clock does not move it, so it is only
        // checked to be no more than a minute in the past.
        EXPECT_GT(wait.NextTry, std::chrono::steady_clock::now() - 60s);

        // The first line says when the next try is; its repeats are limited.
        const std::vector<std::string> lines = output_.LogLines();
        // Failure lines are the lines of this case that carry the refusal's HTTP status.
        std::vector<std::string> failureLines;
        for (std::size_t i = linesBefore; i < lines.size(); ++i) {
            if (lines[i].find("HTTP " + std::to_string(c.refusal.Status)) != std::string::npos)
                failureLines.push_back(lines[i]);
        }
        ASSERT_FALSE(failureLines.empty());
        // The first pause is 1000 ms, shown as 1 s.
        EXPECT_TRUE(failureLines[0].ends_with("; next try in 1 s")) << failureLines[0];
        // The tries run into the tens while their lines stay at three or fewer.
        EXPECT_LE(failureLines.size(), 3u) << ::testing::PrintToString(failureLines);
        EXPECT_TRUE(output_.AnyLineContains("answered again"));
    }
}

TEST_F(CommunicationCtrlTest, AChangedFailureStartsFromTheFirstPauseAgain)
{
    WriteSettings();
    ServeStartup(primary_, kPrimaryTables);
    // Three refusals, two server errors, one refusal, then taken.
    std::vector<CannedAnswer> equipment(3, CannedAnswer(401));
    // The equipment answers are three 401s, two 502s, one 401, then the good record.
    equipment.insert(equipment.end(), 2, CannedAnswer(502, "Bad Gateway"));
    equipment.emplace_back(401);
    equipment.emplace_back(200, "[{\"id\":7}]");
    primary_.SetAnswers("GET", kEquipmentTarget, equipment);
    SimulatedStartup frontEnd([](std::uint64_t) {});
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());
    // Worked through: three 401s give 1000, 2000 and 4000. The 502 is a new kind, so the pauses
    // start again with 1000 and 2000. The 401 after it starts again with 1000. The good answer
    // adds no pause.
    EXPECT_EQ(frontEnd.pauses, (std::vector<std::uint32_t>{1000, 2000, 4000, 1000, 2000, 1000}));
}

TEST_F(CommunicationCtrlTest, FailedExchangeWritesTheConnectionLinesAndKeepsTheRequestId)
{
    WriteSettings();
    // A 204 answer has no body, so the equipment step fails.
    primary_.SetAnswer("GET", kEquipmentTarget, {204});
    RecordingWindow owner;
    CommunicationCtrl link(L"1", "0");
    link.SetOwnerWindow(owner.Handle());
    link.RequestEquipment();
    ASSERT_TRUE(owner.WaitForMessages(1));
    EXPECT_EQ(owner.Codes(), (std::vector<WPARAM>{COMM_FAILED}));
    EXPECT_EQ(owner.Messages()[0].LParam, 1);
    // After the failure the link still reports the request that was asked, while it is no longer
    // pending.
    EXPECT_EQ(link.CurrentRequestId(), REQ_EQUIPMENT_ASLOGGED);
    EXPECT_FALSE(link.RequestPending());
    // Both memos end with the same two lines: the message, then an empty line.
    for (const DebugMemo memo : {DebugMemo::ServerData, DebugMemo::MachineList}) {
        const auto lines = output_.DebugLines(memo);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], L"Something went wrong connecting to server! Please check your settings!");
        EXPECT_EQ(lines.back(), L"");
    }
}

TEST_F(CommunicationCtrlTest, AnAnswerCountsOnlyForTheRequestThatAskedForIt)
{
    WriteSettings();
    ServeStartup(primary_, kPrimaryTables);
    // The answer is held for 300 ms, so a second request can be made while the first exchange is
    // still open.
    primary_.SetAnswer("GET", kEquipmentTarget,
                       CannedAnswer(200, "[{\"id\":7}]").After(std::chrono::milliseconds(300)));
    RecordingWindow owner;
    CommunicationCtrl link(L"1", "0");
    link.SetOwnerWindow(owner.Handle());
    link.RequestEquipment();
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));
    // A retry while the first exchange runs: it waits for that exchange, and
    // the first answer must not be taken as the answer of the new request.
    link.RequestEquipment();
    // Only one COMM_START_DONE is posted. The 500 ms pump gives any late or duplicate result time
    // to arrive before the codes are compared.
    ASSERT_TRUE(owner.WaitForMessages(1));
    ProcessMessagesFor(std::chrono::milliseconds(500));
    EXPECT_EQ(owner.Codes(), (std::vector<WPARAM>{COMM_START_DONE}));
    // The equipment record is asked twice, but the chain goes on only once, from the second
    // answer.
    EXPECT_EQ(RequestLines(primary_), (RequestList{{"GET", kEquipmentTarget},
                                                   {"GET", kEquipmentTarget},
                                                   {"GET", kActivitiesTarget},
                                                   {"GET", kMachinesTarget}}));
    EXPECT_TRUE(output_.AnyLineContains("answer to an earlier request dropped"));
}

TEST_F(CommunicationCtrlTest, RequestPendingTellsARetryTheChainStillRuns)
{
    WriteSettings();
    ServeStartup(primary_, kPrimaryTables);
    // The machines answer is held for 200 ms, so the chain stays pending long enough for the
    // polling below to see it.
    primary_.SetAnswer("GET", kMachinesTarget,
                       CannedAnswer(200, "[{\"id\":1}]").After(std::chrono::milliseconds(200)));
    RecordingWindow owner;
    CommunicationCtrl link(L"1", "0");
    link.SetOwnerWindow(owner.Handle());
    EXPECT_FALSE(link.RequestPending());
    link.RequestEquipment();
    // A retry timer that ticks while the chain runs finds it pending at every
    // step and leaves it alone.
    int ticksSkipped = 0;
    // Each call of the predicate stands for one timer tick. A tick that finds the chain pending is
    // counted as skipped.
    ASSERT_TRUE(RunUntil([&] {
        if (link.RequestPending())
            ++ticksSkipped;
        return !owner.Messages().empty();
    }));
    EXPECT_GT(ticksSkipped, 0);
    EXPECT_EQ(owner.Codes(), (std::vector<WPARAM>{COMM_START_DONE}));
    EXPECT_FALSE(link.RequestPending());
    EXPECT_EQ(RequestLines(primary_), kStartupChain);
}

TEST_F(CommunicationCtrlTest, LinksPostTheirIdReadAsHex)
{
    WriteSettings();
    // Every request gets a 204, so each link fails quickly and its id can be read from the
    // COMM_FAILED.
    primary_.SetDefaultAnswer({204});
    struct IdCase {
        const wchar_t* id;
        LPARAM number;
    };
    // Worked: FFFF is 65535, and 0F01 is 15 × 256 + 1 = 3841.
    for (const IdCase& c : {IdCase{L"1", 1}, IdCase{L"FFFF", 65535}, IdCase{L"0F01", 3841}}) {
        RecordingWindow owner;
        CommunicationCtrl link(c.id, "ttyUSB0");
        EXPECT_EQ(link.LinkIdNumber(), c.number);
        link.SetOwnerWindow(owner.Handle());
        link.RequestEquipment();
        ASSERT_TRUE(owner.WaitForMessages(1));
        EXPECT_EQ(owner.Messages()[0].WParam, COMM_FAILED);
        EXPECT_EQ(owner.Messages()[0].LParam, c.number);
    }
}

TEST_F(CommunicationCtrlTest, WithoutAnOwnerTheChainRunsAndPostsNothing)
{
    WriteSettings();
    ServeStartup(primary_, kPrimaryTables);
    CommunicationCtrl link(L"1", "0");
    link.RequestEquipment();
    // With no owner, completion can only be seen on the server: three requests and nothing
    // pending.
    ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 3 && !link.RequestPending(); }));
    EXPECT_EQ(RequestLines(primary_), kStartupChain);
    EXPECT_EQ(PrimaryMachines.size(), 1u);
}

TEST_F(CommunicationCtrlTest, OtherMessagesToTheLinkWindowDoNothing)
{
    WriteSettings();
    RecordingWindow owner;
    CommunicationCtrl link(L"1", "0");
    link.SetOwnerWindow(owner.Handle());
    // The link's own window, not the owner's, gets an unrelated application message.
    EXPECT_TRUE(PostMessage(link.Window(), WM_APP + 1, 0, 0));
    // A WM_COMM_RESULT that its thread did not post is no answer either.
    EXPECT_TRUE(PostMessage(link.Window(), WM_COMM_RESULT, -1, 200));
    // The forged result carries WParam -1 and LParam 200. Neither message reaches the owner, sets
    // a request or sends anything.
    ProcessMessagesFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(owner.Messages().empty());
    EXPECT_EQ(link.CurrentRequestId(), REQ_NONE);
    EXPECT_EQ(primary_.RequestCount(), 0u);
}

TEST_F(CommunicationCtrlTest, DeletingALinkWaitsForItsExchangeAndReleasesTheOwnerWindow)
{
    WriteSettings();
    // The answer is held for 300 ms, so the link is deleted while its one exchange is open.
    primary_.SetAnswer("GET", kEquipmentTarget,
                       CannedAnswer(200, "[{\"id\":7}]").After(std::chrono::milliseconds(300)));
    RecordingWindow owner;
    auto link = std::make_unique<CommunicationCtrl>(L"1", "0");
    link->SetOwnerWindow(owner.Handle());
    link->RequestEquipment();
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));
    link.reset();
    ProcessMessagesFor(std::chrono::milliseconds(300));
    // The link is gone before the answer arrives, so no step follows and no equipment id is
    // stored.
    EXPECT_EQ(primary_.RequestCount(), 1u);  // the answer was never handled
    // Deleting the link also destroys the owner window it was given.
    EXPECT_FALSE(IsWindow(owner.Handle()));
    EXPECT_EQ(PrimaryEquipmentId, 0);
}

TEST_F(CommunicationCtrlTest, EveryLinkReadsTheSettingsFileAnew)
{
    // The bike account is given only in this first file.
    WriteSettings({}, {{"AuthBikeUser", "bike-1"}, {"AuthBikePass", "bike-pw"}});
    primary_.SetDefaultAnswer({204});
    second_.SetDefaultAnswer({204});
    RecordingWindow owner;
    CommunicationCtrl before(L"1", "0");
    before.SetOwnerWindow(owner.Handle());
    EXPECT_EQ(before.Accounts().BikeUser, "bike-1");
    EXPECT_EQ(before.Accounts().BikePass, "bike-pw");
    // Users have defaults, passwords none.
    EXPECT_EQ(before.Accounts().TreadmillUser, "quintartreadmill");
    // Each account's password is empty when its key is absent.
    EXPECT_EQ(before.Accounts().TreadmillPass, "");
    EXPECT_EQ(before.Accounts().RecumbentUser, "quintarrecumbent");
    EXPECT_EQ(before.Accounts().RecumbentPass, "");
    EXPECT_EQ(ReadServerTexts(false).address, primary_.Address());
    EXPECT_EQ(ReadServerTexts(false).username, L"prim-user");

    // Saved while the program runs.
    settings_.Write({{"Address", second_.Address()},
                     {"AuthUsername", "new-user"},
                     {"AuthPassword", "new-pw"},
                     {"CaCertificateFile", LocalHttpsServer::CaFile()}});
    // This link is made after the file was rewritten. It reads the new address and account, and it
    // gets no bike password because the new file lacks that key.
    CommunicationCtrl after(L"0F01", "ttyUSB0");
    after.SetOwnerWindow(owner.Handle());
    EXPECT_EQ(ReadServerTexts(false).address, second_.Address());
    EXPECT_EQ(ReadServerTexts(false).password, L"new-pw");
    EXPECT_EQ(after.Accounts().BikePass, "");

    // Each link keeps what it read when it was made. The earlier link asks the primary server with
    // the old account, and the later one asks the second server with the new account.
    before.RequestEquipment();
    after.RequestEquipment();
    ASSERT_TRUE(owner.WaitForMessages(2));
    ASSERT_EQ(primary_.RequestCount(), 1u);
    EXPECT_EQ(primary_.Requests()[0].Header("Authorization"), BasicAuthorization("prim-user", "prim-pw"));
    ASSERT_EQ(second_.RequestCount(), 1u);
    EXPECT_EQ(second_.Requests()[0].Header("Authorization"), BasicAuthorization("new-user", "new-pw"));
}

TEST_F(CommunicationCtrlTest, WithoutTheGymsCaTheServerIsNotTrusted)
{
    // The file has no CaCertificateFile.
    settings_.Write({{"Address", primary_.Address()}, {"AuthUsername", "u"}, {"AuthPassword", "p"}});
    LoadSettings();
    ServeStartup(primary_, kPrimaryTables);
    RecordingWindow owner;
    CommunicationCtrl link(L"1", "0");
    link.SetOwnerWindow(owner.Handle());
    link.RequestEquipment();
    ASSERT_TRUE(owner.WaitForMessages(1));
    EXPECT_EQ(owner.Codes(), (std::vector<WPARAM>{COMM_FAILED}));
    // The server sees no request, so the exchange failed before any HTTP request was sent, and a
    // log line mentions the certificate.
    EXPECT_EQ(primary_.RequestCount(), 0u);
    EXPECT_GT(output_.LogLinesContaining("certificate"), 0u);
}

class ServerSwitchTest : public CommunicationCtrlTest {
protected:
    void SetUp() override
    {
        // Each server's tables are seeded directly with one activity and one machine, named P and
        // S. This shows which table a switch copied into the Active globals without running any
        // start-up chain.
        CommunicationCtrlTest::SetUp();
        PrimaryAvailableActivities[101].id = 101;
        SecondaryAvailableActivities[201].id = 201;
        PrimaryMachines.push_back(WebMachine{1, 1, 5, "", L"P"});
        SecondaryMachines.push_back(WebMachine{2, 1, 5, "", L"S"});
        primary_.SetDefaultAnswer({204});
        second_.SetDefaultAnswer({204});
    }
};

TEST_F(ServerSwitchTest, SwitchesPointTheLinkAndTheProcessAtTheOtherServer)
{
    WriteSettings(second_.Address());
    RecordingWindow owner;
    CommunicationCtrl link(L"0F01", "ttyUSB0");
    link.SetOwnerWindow(owner.Handle());

    // A switch sets the process flag, points the link at the second server and copies that
    // server's tables into the Active globals.
    link.SwitchToSecondaryServer();
    EXPECT_TRUE(UseSecondaryServer);
    EXPECT_EQ(link.ConnectedServer(), LinkServer::Secondary);
    EXPECT_TRUE(ActiveAvailableActivities.contains(201));
    EXPECT_FALSE(ActiveAvailableActivities.contains(101));
    ASSERT_EQ(ActiveMachines.size(), 1u);
    EXPECT_EQ(ActiveMachines[0].name, L"S");
    // The next request goes only to the second server and carries the second account.
    link.RequestEquipment();
    ASSERT_TRUE(owner.WaitForMessages(1));
    ASSERT_EQ(second_.RequestCount(), 1u);
    EXPECT_EQ(second_.Requests()[0].Header("Authorization"), BasicAuthorization("second-user", "second-pw"));
    EXPECT_EQ(primary_.RequestCount(), 0u);

    // The switch back restores the flag, the primary tables and the primary server as the target
    // of requests.
    link.SwitchToPrimaryServer();
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_EQ(ActiveAvailableActivities.size(), PrimaryAvailableActivities.size());
    EXPECT_TRUE(ActiveAvailableActivities.contains(101));
    EXPECT_EQ(ActiveMachines[0].name, L"P");
    link.RequestEquipment();
    ASSERT_TRUE(owner.WaitForMessages(2));
    EXPECT_EQ(primary_.RequestCount(), 1u);

    const auto lines = output_.DebugLines(DebugMemo::ServerData);
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"Changing to secondary server = " + Utf8ToWide(second_.Address())),
              lines.end());
}

TEST_F(ServerSwitchTest, FailedSwitchChangesNothingAndLeavesTheLinkWithoutAServer)
{
    // The link reads the settings when it is made, so this link knows no second server.
    WriteSettings();  // no second server when the link is made
    RecordingWindow owner;
    CommunicationCtrl link(L"0F01", "ttyUSB0");
    link.SetOwnerWindow(owner.Handle());
    ActiveAvailableActivities = PrimaryAvailableActivities;
    // The switch fails. The flag and the Active tables stay as they were, and the link is left
    // with no server.
    link.SwitchToSecondaryServer();
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_TRUE(ActiveAvailableActivities.contains(101));
    EXPECT_EQ(link.ConnectedServer(), LinkServer::None);
    // The desktop line is written for the failed switch too.
    const auto lines = output_.DebugLines(DebugMemo::ServerData);
    // The line carries no address, since none was set.
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"Changing to secondary server = "), lines.end());

    // The next request fails without reaching either server.
    link.RequestEquipment();
    ASSERT_TRUE(owner.WaitForMessages(1));
    EXPECT_EQ(owner.Codes(), (std::vector<WPARAM>{COMM_FAILED}));
    EXPECT_EQ(primary_.RequestCount() + second_.RequestCount(), 0u);
}

TEST_F(ServerSwitchTest, TheServiceWritesNoSwitchLine)
{
    // Built with false, this capture gets no ServerData lines from either switch.
    CapturedOutput service(false);
    WriteSettings(second_.Address());
    CommunicationCtrl link(L"0F01", "ttyUSB0");
    link.SwitchToSecondaryServer();
    link.SwitchToPrimaryServer();
    EXPECT_TRUE(service.DebugLines(DebugMemo::ServerData).empty());
}

TEST_F(CommunicationCtrlTest, AnEmptyAddressIsSaidOnceNotAtEveryRetry)
{
    // The primary address is emptied through the extra keys.
    WriteSettings({}, {{"Address", ""}});
    StartupFrontEnd frontEnd(3);
    frontEnd.Start();
    // Three retries give four COMM_FAILED: the first request and three repeats.
    ASSERT_TRUE(RunUntil([&] { return frontEnd.codes.size() == 4 && !frontEnd.Link()->RequestPending(); }));
    EXPECT_EQ(frontEnd.codes, (std::vector<WPARAM>(4, COMM_FAILED)));
    EXPECT_EQ(output_.LogLinesContaining("Address is empty"), 1u);
    // One line says it, naming the request and the key to set; the retries
    // add none.
    EXPECT_EQ(output_.LogLinesContaining("no server connection"), 1u);
    // The one line names the server as having no address, the request by name and target, and why
    // it failed.
    EXPECT_EQ(output_.LogLinesContaining("Server (no address set): equipment record (GET "
                                         "mach-api/equipments/?aslogged=1/) failed: no server connection"),
              1u);
}

TEST_F(CommunicationCtrlTest, NoSecretReachesALogOrDebugLine)
{
    // An unreachable second server and one 404 on the activities make the run pass through the
    // start-up's failure, retry and give-up paths.
    const std::string closed = "127.0.0.1:" + std::to_string(LocalHttpsServer::ClosedPort());
    WriteSettings(closed);
    ServeStartup(primary_, kPrimaryTables);
    primary_.SetAnswers("GET", kActivitiesTarget, {{404, "{\"detail\":\"Invalid\"}"}, {200, "[]"}});
    StartupFrontEnd frontEnd(10);
    frontEnd.Start();
    ASSERT_TRUE(frontEnd.WaitUntilDone());
    // None of these strings may appear in any captured log or debug line.
    for (const char* secret : {"prim-pw", "second-pw", "Authorization", "cHJpbS11c2Vy"}) {
        EXPECT_FALSE(output_.AnyLineContains(secret)) << secret;
    }
}

TEST_F(CommunicationCtrlTest, AnAccountTypedIntoAnAddressIsNeverShown)
{
    // A password typed into the address, on either server.
    WriteSettings("admin:typed-secret@second.example.invalid/x",
                  {{"Address", "admin:typed-secret@" + primary_.Address()}});
    // The primary address is the local server with an account written in front of it.
    ServeStartup(primary_, kPrimaryTables);
    StartupFrontEnd frontEnd(0);
    frontEnd.Start();
    // No retries: the test waits for the first result only, then drives the link directly.
    ASSERT_TRUE(RunUntil([&] { return !frontEnd.codes.empty(); }));
    CommunicationCtrl* link = frontEnd.Link();
    ASSERT_NE(link, nullptr);
    // The second server is started, and the link is switched back to the primary server, to write
    // the lines that name both addresses.
    link->InitSecondaryServer();
    link->SwitchToPrimaryServer();
    ProcessMessagesFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(output_.AnyLineContains("typed-secret"));
    EXPECT_FALSE(output_.AnyLineContains("admin"));
    // The second server is reported by its host name alone, while the account text before it is
    // not shown at all.
    EXPECT_TRUE(output_.AnyLineContains("\"second.example.invalid\" cannot be used"));
}

}  // namespace
