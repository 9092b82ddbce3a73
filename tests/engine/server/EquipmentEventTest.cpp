// Equipment events: the record's exact text, the equipment-id rule, and the
// sender: order, 500 ms pacing (watched through the pause it asks for, and as
// a lower bound on the real clock), each record to the server named when it
// was queued, nothing retried, records left in the queue at a plain stop
// lost; at a stop that delivers, the queue goes out without the pauses and a
// running post is cut off at the owner's limit, with an exact count of what
// was not sent; the queue's cap.
#include "engine/server/Ceventctrl.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/settings_model/Globals.h"
#include "platform/datetime/DateTime.h"
#include "platform/text/Text.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/support/log/LogCapture.h"

namespace {

using namespace server_test;

constexpr const char* kEventTarget = "mach-api/equipment_events/";

class EquipmentEventTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobalsForTest();
        settings_.Write({{"Address", primary_.Address()},
                         {"AuthUsername", "prim-user"},
                         {"AuthPassword", "prim-pw"},
                         {"CaCertificateFile", LocalHttpsServer::CaFile()}});
        {
            std::scoped_lock lock(ServerTextsMutex());
            PrimaryAddress = primary_.Address();
            SecondaryAddress = Utf8ToWide(second_.Address());
            SecondaryUsername = L"second-user";
            SecondaryPassword = L"second-pw";
        }
        primary_.SetAnswer("POST", kEventTarget, {201, "{}"});
        second_.SetAnswer("POST", kEventTarget, {201, "{}"});
    }

    void TearDown() override
    {
        EquipmentEventCtrl::DestroyInstance();
        ResetGlobalsForTest();
    }

    TempSettings settings_;
    LocalHttpsServer primary_;
    LocalHttpsServer second_;
};

// Keeps TZ and the UTC clock as a test found them.
class FixedTimeAndZone {
public:
    FixedTimeAndZone(const char* zone, std::chrono::system_clock::time_point now)
    {
        if (const char* old = std::getenv("TZ"))
            oldZone_ = old;
        setenv("TZ", zone, 1);
        tzset();
        oldClock_ = SetUtcClock([now] { return now; });
    }
    ~FixedTimeAndZone()
    {
        if (oldZone_)
            setenv("TZ", oldZone_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        SetUtcClock(oldClock_);
    }

private:
    std::optional<std::string> oldZone_;
    UtcClock oldClock_;
};

std::chrono::system_clock::time_point UtcInstant(int y, int mo, int d, int h, int mi, int s, int ms)
{
    return DateTimeToTimePoint(EncodeDateTime(y, mo, d, h, mi, s, ms));
}

TEST_F(EquipmentEventTest, RecordTextIsExactAndInUtc)
{
    // Berlin is UTC+1 in March: "created" must still read the UTC time.
    FixedTimeAndZone fixed("Europe/Berlin", UtcInstant(2024, 3, 5, 7, 8, 9, 12));
    const auto record = BuildEquipmentEventRecord(2, 4, L"Port \"A\" \u00e9", 7);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record,
              "{\"created\":\"2024-03-05T07:08:09.012Z\",\"event_type\":2,\"event_level\":4,"
              "\"description\":\"Port \\\"A\\\" \xC3\xA9\",\"equipment\":7}");
}

TEST_F(EquipmentEventTest, NoRecordWithoutAKnownEquipmentId)
{
    EXPECT_FALSE(BuildEquipmentEventRecord(2, 4, L"x", 0));
    EXPECT_FALSE(BuildEquipmentEventRecord(2, 4, L"x", -3));

    // Before the start-up chain has read the equipment record.
    EXPECT_FALSE(QueueEquipmentEvent(2, 4, L"Software started"));
    // The second server in use without its id, though the primary's is known.
    PrimaryEquipmentId = 7;
    UseSecondaryServer = true;
    EXPECT_FALSE(QueueEquipmentEvent(2, 4, L"Software started"));
    EquipmentEventCtrl::Instance().SendExerciseEnded(L"Quintar Bike Port:ttyUSB0", true);
    ProcessMessagesFor(std::chrono::milliseconds(1200));
    EXPECT_EQ(primary_.RequestCount() + second_.RequestCount(), 0u);
}

TEST_F(EquipmentEventTest, EachRecordGoesToTheServerNamedWhenItWasQueued)
{
    CapturedOutput output;
    PrimaryEquipmentId = 7;
    SecondaryEquipmentId = 9;
    // Queued for the primary server, then for the second: the first record
    // must not follow the later choice.
    ASSERT_TRUE(QueueEquipmentEvent(2, 4, L"Opened port ttyUSB0", false));
    ASSERT_TRUE(QueueEquipmentEvent(2, 2, L"unidentfied, card: 4d3c2b1a, machine: Quintar Bike", true));
    EquipmentEventCtrl::Instance().SendExerciseEnded(L"Quintar Bike Port:ttyUSB0", false);
    ASSERT_TRUE(primary_.WaitForRequests(2, kDeadline));
    ASSERT_TRUE(second_.WaitForRequests(1, kDeadline));

    const auto primaryRequests = primary_.Requests();
    ASSERT_EQ(primaryRequests.size(), 2u);
    EXPECT_EQ(primaryRequests[0].Method, "POST");
    EXPECT_EQ(primaryRequests[0].Target, kEventTarget);
    EXPECT_EQ(primaryRequests[0].Header("Authorization"), BasicAuthorization("prim-user", "prim-pw"));
    EXPECT_NE(primaryRequests[0].Body.find("\"description\":\"Opened port ttyUSB0\",\"equipment\":7}"),
              std::string::npos)
        << primaryRequests[0].Body;
    EXPECT_NE(primaryRequests[1].Body.find("\"event_type\":1,\"event_level\":4,\"description\":\"Exercise ended! "
                                           "Quintar Bike Port:ttyUSB0\",\"equipment\":7}"),
              std::string::npos)
        << primaryRequests[1].Body;

    const auto secondRequests = second_.Requests();
    ASSERT_EQ(secondRequests.size(), 1u);
    EXPECT_EQ(secondRequests[0].Header("Authorization"), BasicAuthorization("second-user", "second-pw"));
    EXPECT_NE(secondRequests[0].Body.find("\"event_type\":2,\"event_level\":2,\"description\":\"unidentfied, card: "
                                          "4d3c2b1a, machine: Quintar Bike\",\"equipment\":9}"),
              std::string::npos)
        << secondRequests[0].Body;

    // The desktop program's line for a queued record.
    const auto lines = output.DebugLines(DebugMemo::ServerData);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind(L"EventThread thread:", 0), 0u);
    EXPECT_NE(lines[0].find(L" OUT: mach-api/equipment_events/ JSON:{\"created\":\""), std::wstring::npos);
    EXPECT_FALSE(output.AnyLineContains("prim-pw"));
    EXPECT_FALSE(output.AnyLineContains("second-pw"));
}

TEST_F(EquipmentEventTest, EveryPostFollowsItsOwnPauseInQueueOrder)
{
    std::mutex lock;
    std::vector<std::pair<std::uint32_t, std::size_t>> pauses;  // (ms, posts done before it)
    EquipmentEventCtrl sender([&](std::uint32_t ms) {
        std::scoped_lock guard(lock);
        pauses.emplace_back(ms, primary_.RequestCount());
    });
    PrimaryEquipmentId = 7;
    const std::vector<std::wstring> descriptions = {L"first", L"second", L"third"};
    for (const std::wstring& description : descriptions)
        sender.SendEvent(*BuildEquipmentEventRecord(2, 4, description, 7), false);
    ASSERT_TRUE(primary_.WaitForRequests(3, kDeadline));

    const auto requests = primary_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        EXPECT_NE(requests[i].Body.find("\"description\":\"" + WideToUtf8(descriptions[i]) + "\""),
                  std::string::npos);
    }
    std::scoped_lock guard(lock);
    ASSERT_EQ(pauses.size(), 3u);
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        EXPECT_EQ(pauses[i].first, 500u);
        EXPECT_EQ(pauses[i].second, i) << "pause " << i << " came right before post " << i;
    }
}

TEST_F(EquipmentEventTest, RealPacingIsAtLeastHalfASecondPerRecord)
{
    EquipmentEventCtrl sender;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"paced", 7), false);
    ASSERT_TRUE(primary_.WaitForRequests(3, kDeadline));
    // Lower bound only: three pauses of 500 ms came before the third post.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(EquipmentEventTest, FailedPostIsNotRetried)
{
    EquipmentEventCtrl sender([](std::uint32_t) {});
    const std::string closedAddress = "127.0.0.1:" + std::to_string(LocalHttpsServer::ClosedPort());
    {
        std::scoped_lock lock(ServerTextsMutex());
        SecondaryAddress = Utf8ToWide(closedAddress);
    }
    sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"lost", 9), true);
    sender.SendEvent(std::wstring_view(Utf8ToWide(*BuildEquipmentEventRecord(2, 4, L"kept \u00e9", 7))), false);
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));
    ProcessMessagesFor(std::chrono::milliseconds(1200));
    ASSERT_EQ(primary_.RequestCount(), 1u);
    EXPECT_NE(primary_.Requests()[0].Body.find("kept \xC3\xA9"), std::string::npos);
}

TEST_F(EquipmentEventTest, RecordsStillQueuedAtStopAreLost)
{
    std::mutex lock;
    std::condition_variable changed;
    bool inPause = false;
    bool release = false;
    auto sender = std::make_unique<EquipmentEventCtrl>([&](std::uint32_t) {
        std::unique_lock guard(lock);
        inPause = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    sender->SendEvent(*BuildEquipmentEventRecord(2, 4, L"in the batch", 7), false);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, kDeadline, [&] { return inPause; }));
    }
    // Queued while the batch is being posted: waits for a pass that never
    // comes.
    sender->SendEvent(*BuildEquipmentEventRecord(2, 4, L"left behind", 7), false);
    sender->Thread().Stop();
    {
        std::scoped_lock guard(lock);
        release = true;
    }
    changed.notify_all();
    sender.reset();  // the batch under way is finished first
    ASSERT_EQ(primary_.RequestCount(), 1u);
    EXPECT_NE(primary_.Requests()[0].Body.find("in the batch"), std::string::npos);
}

// A pause that holds the sender until the test lets it go, so records can
// be queued while a batch is in hand.
class HeldPause {
public:
    EventThread::PauseFunction Function()
    {
        return [this](std::uint32_t) {
            std::unique_lock guard(lock_);
            ++pauses_;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
        };
    }
    bool WaitUntilHeld()
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kDeadline, [&] { return pauses_ > 0; });
    }
    void Release()
    {
        {
            std::scoped_lock guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int Pauses() const
    {
        std::scoped_lock guard(lock_);
        return pauses_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int pauses_ = 0;
    bool released_ = false;
};

std::string Described(const std::string& text)
{
    return "\"description\":\"" + text + "\"";
}

TEST_F(EquipmentEventTest, FinishSendsTheBatchInHandAndTheQueueWithoutPauses)
{
    HeldPause pause;
    EquipmentEventCtrl sender(pause.Function());
    sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"in hand", 7), false);
    ASSERT_TRUE(pause.WaitUntilHeld());
    for (const wchar_t* text : {L"queued 1", L"queued 2", L"queued 3"})
        sender.SendEvent(*BuildEquipmentEventRecord(2, 4, text, 7), false);
    sender.Thread().Finish();
    pause.Release();
    ASSERT_TRUE(primary_.WaitForRequests(4, kDeadline));
    sender.Thread().WaitFor();

    EXPECT_EQ(pause.Pauses(), 1) << "only the pause before the stop";
    const auto requests = primary_.Requests();
    ASSERT_EQ(requests.size(), 4u);
    const char* order[] = {"in hand", "queued 1", "queued 2", "queued 3"};
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_NE(requests[i].Body.find(Described(order[i])), std::string::npos) << requests[i].Body;
    EXPECT_EQ(sender.Thread().NotSentCount(), 0u);
}

// What did not reach the server at a stop is counted exactly, the batch in
// hand included.
struct NotSentCase {
    const char* what;
    int status;           // the server's answer; 0: nothing listens
    std::size_t notSent;  // of 1 record in hand + 3 queued
};

class EventsNotSentAtAStop : public EquipmentEventTest, public testing::WithParamInterface<NotSentCase> {};

TEST_P(EventsNotSentAtAStop, AreCountedExactly)
{
    const NotSentCase& c = GetParam();
    if (c.status == 0) {
        std::scoped_lock lock(ServerTextsMutex());
        PrimaryAddress = "127.0.0.1:" + std::to_string(LocalHttpsServer::ClosedPort());
    } else {
        primary_.SetAnswer("POST", kEventTarget, {c.status, c.status == 204 ? "" : "{}"});
    }
    HeldPause pause;
    EquipmentEventCtrl sender(pause.Function());
    sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"in hand", 7), false);
    ASSERT_TRUE(pause.WaitUntilHeld());
    for (int i = 0; i < 3; ++i)
        sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"queued", 7), false);
    sender.Thread().Finish();
    pause.Release();
    sender.Thread().WaitFor();
    EXPECT_EQ(sender.Thread().NotSentCount(), c.notSent);
}

INSTANTIATE_TEST_SUITE_P(Answers, EventsNotSentAtAStop,
                         testing::Values(NotSentCase{"taken", 201, 0}, NotSentCase{"taken_without_body", 204, 0},
                                         NotSentCase{"server_error", 500, 4}, NotSentCase{"refused", 401, 4},
                                         NotSentCase{"nobody_listens", 0, 4}),
                         [](const testing::TestParamInfo<NotSentCase>& info) { return std::string(info.param.what); });

TEST_F(EquipmentEventTest, AbortCutsOffARunningPostAndCountsItAndTheRest)
{
    // A server that does not answer within any stop limit.
    primary_.SetAnswer("POST", kEventTarget, CannedAnswer(201, "{}").After(std::chrono::minutes(5)));
    EquipmentEventCtrl sender([](std::uint32_t) {});
    for (int i = 0; i < 3; ++i)
        sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"hanging", 7), false);
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));
    sender.Thread().Finish();
    sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"late", 7), false);

    const auto start = std::chrono::steady_clock::now();
    sender.Thread().Abort();
    sender.Thread().WaitFor();
    // Far below the server's time-outs (30 s without progress).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(primary_.RequestCount(), 1u);
    EXPECT_EQ(sender.Thread().NotSentCount(), 4u);
}

// The program's end: the sender delivers what it can until the deadline,
// says how much it could not, and is gone; none is made just for this.
TEST_F(EquipmentEventTest, AtTheProgramsEndTheSenderDeliversUntilTheDeadlineAndGoes)
{
    EXPECT_EQ(EquipmentEventCtrl::DeliverAndDestroyInstance(std::chrono::steady_clock::now() + 1s), 0u);
    EXPECT_EQ(primary_.RequestCount(), 0u);

    primary_.SetAnswer("POST", kEventTarget, CannedAnswer(201, "{}").After(std::chrono::minutes(5)));
    PrimaryEquipmentId = 7;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(QueueEquipmentEvent(2, 4, L"at the end"));
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EquipmentEventCtrl::DeliverAndDestroyInstance(start + 1s), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(log.Saw("Stopping: 3 equipment event(s) not sent"));
}

TEST_F(EquipmentEventTest, TheQueueKeepsTheNewestRecordsUpToItsCapWithOneLogLinePerRun)
{
    LogCapture log;
    HeldPause pause;
    EquipmentEventCtrl sender(pause.Function());
    sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"in hand", 7), false);
    ASSERT_TRUE(pause.WaitUntilHeld());
    // Each record names its server when queued, which shows where it went:
    // the oldest to the second server, the middle nowhere (a closed port, a
    // quick failure), the newest to the primary.
    constexpr std::size_t kOldest = 25;
    constexpr std::size_t kNewest = 5;
    for (std::size_t i = 0; i < kOldest; ++i)
        sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"oldest", 7), true);
    const std::string primary = primary_.Address();
    {
        std::scoped_lock lock(ServerTextsMutex());
        PrimaryAddress = "127.0.0.1:" + std::to_string(LocalHttpsServer::ClosedPort());
    }
    for (std::size_t i = 0; i < MaxQueuedEvents - kNewest; ++i)
        sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"middle", 7), false);
    {
        std::scoped_lock lock(ServerTextsMutex());
        PrimaryAddress = primary;
    }
    for (std::size_t i = 0; i < kNewest; ++i)
        sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"newest " + std::to_wstring(i), 7), false);

    EXPECT_EQ(sender.Thread().QueuedCount(), MaxQueuedEvents);
    std::size_t dropLines = 0;
    for (const std::string& line : log.Lines())
        dropLines += line.find("oldest are dropped") != std::string::npos ? 1 : 0;
    EXPECT_EQ(dropLines, 1u);

    sender.Thread().Finish();
    pause.Release();
    sender.Thread().WaitFor();
    EXPECT_EQ(second_.RequestCount(), 0u) << "the oldest records were dropped";
    const auto requests = primary_.Requests();
    ASSERT_EQ(requests.size(), 1 + kNewest);
    EXPECT_NE(requests[0].Body.find(Described("in hand")), std::string::npos);
    for (std::size_t i = 0; i < kNewest; ++i)
        EXPECT_NE(requests[1 + i].Body.find(Described("newest " + std::to_string(i))), std::string::npos);
    EXPECT_EQ(sender.Thread().NotSentCount(), MaxQueuedEvents - kNewest);
}

TEST_F(EquipmentEventTest, ManyProducersAtOnce)
{
    // One sender made exactly once, whichever thread asks first.
    std::vector<EquipmentEventCtrl*> seen(4, nullptr);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = &EquipmentEventCtrl::Instance(); });
        for (std::thread& thread : threads)
            thread.join();
    }
    for (EquipmentEventCtrl* instance : seen)
        EXPECT_EQ(instance, seen[0]);

    EquipmentEventCtrl sender([](std::uint32_t) {});
    constexpr int kProducers = 4;
    constexpr int kEach = 5;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&sender, p] {
            for (int i = 0; i < kEach; ++i) {
                sender.SendEvent(*BuildEquipmentEventRecord(2, 4, L"Data in:" + std::to_wstring(p * 100 + i), 7),
                                 false);
            }
        });
    }
    for (std::thread& producer : producers)
        producer.join();
    ASSERT_TRUE(primary_.WaitForRequests(kProducers * kEach, kDeadline));
    // Each producer's records in the order it queued them.
    const auto requests = primary_.Requests();
    for (int p = 0; p < kProducers; ++p) {
        std::size_t last = 0;
        for (int i = 0; i < kEach; ++i) {
            const std::string text = "Data in:" + std::to_string(p * 100 + i) + "\"";
            std::size_t at = requests.size();
            for (std::size_t r = 0; r < requests.size(); ++r) {
                if (requests[r].Body.find(text) != std::string::npos)
                    at = r;
            }
            ASSERT_LT(at, requests.size()) << text;
            if (i > 0) {
                EXPECT_GT(at, last);
            }
            last = at;
        }
    }
}

}  // namespace
