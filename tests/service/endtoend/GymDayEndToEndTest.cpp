// A gym's day through the built service program, as the machines and the
// server live it: a class of bikes on data boxes ending at once with the
// program killed (SIGKILL) in the middle of it, the machines sending again
// what they sent (the same bytes), and results held through a server outage
// across stops and kills. Each member's visit holds two or three rides at
// bikes, and the server shows a ride done from the moment it got a result of
// it, so a result judged afresh after a kill lands on the next ride and
// shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/kept_results/AcknowledgedFile.h"
#include "engine/kept_results/AcknowledgedResults.h"
#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/kept_results/TakenLast.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/GymDay.h"
#include "tests/service/endtoend/ServiceChildTest.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/https/OutageDoor.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PacedLine.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using namespace std::chrono_literals;
using machine::MachineLine;
using namespace gymday;

constexpr const char* kPassword = "day-Secret-pw";

class GymDay : public ServiceRunTest {
protected:
    GymDay() : ServiceRunTest(kPassword) {}

    void TearDown() override {
        if (child_ && !reaped_) {
            child_->Signal(SIGKILL);
            ExitStatus status;
            child_->WaitForExit(status);
        }
        server_.Stop();
    }

    void Visits(const Rider& rider) { board_.Visits(rider); }

    void StartAgain() {
        board_.NextRun();
        reaped_ = false;
        Start();
    }

    void Kill() {
        child_->Signal(SIGKILL);
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status)) << "no end after SIGKILL";
        reaped_ = true;
    }

    void StopNow() {
        Stop();
        reaped_ = true;
    }

    // The result is on disk (as its frame or as an upload to one of her
    // rides) or the server got it.
    bool KeptOrSent(const Rider& rider, const std::string& frame) const {
        for (const UploadStep& step : KeptSteps()) {
            std::string kept = step.ResultFrame;
            if (!kept.empty() && kept.back() == '\r') {
                kept.pop_back();
            }
            if (!kept.empty() && kept + "\r" == frame) {
                return true;
            }
            for (const int ride : rider.Rides) {
                if (step.ActivityPath == std::to_string(ride) + "/") {
                    return true;
                }
            }
        }
        return !gym::BodiesOf(server_, "PUT", ExerciseTarget(rider.Rides[0])).empty();
    }

    std::string Seen() const {
        return testing::PrintToString(gym::LinkRequests(server_)) + "\n" + (child_ ? child_->Err() : std::string());
    }

    // Every PUT the server got went to a ride or visit of the day, each ride's
    // PUTs carry the result meant for it, none came twice in one run (where
    // the server took every try), and no other ride nor any visit but those
    // `closed` got one.
    void ExpectEachResultOnItsOwnRide(const std::map<int, int>& pulseOfRide, const std::set<std::string>& closed = {},
                                      bool triesRefused = false) {
        for (const auto& [ride, pulse] : pulseOfRide) {
            SCOPED_TRACE("ride " + std::to_string(ride));
            const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", ExerciseTarget(ride));
            EXPECT_FALSE(bodies.empty()) << "its result was never taken\n" << Seen();
            for (const std::string& body : bodies) {
                EXPECT_EQ(AveragePulseOf(body), pulse) << "another result on this ride: " << body;
            }
            const std::vector<int> runs = board_.RunsOfPuts(ExerciseTarget(ride));
            EXPECT_TRUE(triesRefused || std::set<int>(runs.begin(), runs.end()).size() == runs.size())
                << "sent twice in one run: " << testing::PrintToString(runs);
        }
        for (const auto& [method, target] : gym::LinkRequests(server_)) {
            if (method == "PUT" && closed.count(target) == 0) {
                EXPECT_EQ(pulseOfRide.count(ExerciseOf(target)), 1u) << target << " got a PUT\n" << Seen();
            }
        }
        EXPECT_EQ(KeptCount(), 0u);
        EXPECT_EQ(KeptCount(".tmp"), 0u);
        EXPECT_EQ(KeptCount(".damaged"), 0u);
    }

    // The day's rider `n` at the bike at this address: member 1000 + n with
    // a card of her own, her visit 8000 + n of two rides (9000 + 2n and the
    // next), her result's pulse 100 + n.
    static Rider RiderNumber(int n, std::string address) {
        Rider rider;
        rider.Member.Id = 1000 + n;
        rider.Member.FirstName = "M" + std::to_string(n);
        char card[9];
        std::snprintf(card, sizeof card, "c0ffe%03x", n);
        rider.Member.Card = card;
        rider.Member.VisitId = 8000 + n;
        rider.Address = std::move(address);
        rider.Rides = {9000 + 2 * n, 9001 + 2 * n};
        rider.Pulse = 100 + n;
        return rider;
    }

    gymday::Board board_{server_};
    bool reaped_ = false;
};

// ---------------------------------------------------------------------------
// A class ends at once.

struct ClassRow {
    const char* Name;
    std::size_t Ports;     // data boxes
    std::size_t PerPort;   // bikes behind each
    bool MemoriesNearBounds;
    bool Killed;           // SIGKILL at a random moment while the results come
};

void PrintTo(const ClassRow& row, std::ostream* out) { *out << row.Name; }

// Both memories a few entries short of their bounds, all of the last day,
// as a month of classes leaves them.
void SeedMemoriesNearBounds(const fs::path& folder) {
    constexpr std::size_t kNear = 10000 - 8;
    const std::int64_t now = WallClockMs();
    kept::TakenMap taken;
    kept::AcknowledgedState acknowledged;
    for (std::size_t i = 0; i < kNear; ++i) {
        const std::int64_t at = now - 60000 - static_cast<std::int64_t>(i) * 8 * 1000;
        taken["primary " + std::to_string(300000 + i) + "/"] = kept::Taken{static_cast<std::uint64_t>(at) * 1000, at};
        acknowledged.Identities[AcknowledgedResults::Identity("elsewhere" + std::to_string(i % 40), "0101",
                                                              "$01R2old" + std::to_string(i))] = kept::Taken{0, at};
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string why;
    EXPECT_TRUE(kept::WriteAt(fd, kept::kTakenFile, kept::EncodeTaken(taken), why)) << why;
    EXPECT_TRUE(kept::WriteAt(fd, kept::kAcknowledgedFile, kept::EncodeAcknowledged(acknowledged), why)) << why;
    ::close(fd);
}

class ClassEnds : public GymDay, public testing::WithParamInterface<ClassRow> {};

// Every bike's rider logged in; the results all come within a second. With
// a kill: every result acknowledged before it is on disk by then (the few
// milliseconds of its write excepted), and after the next start every
// machine sends its result again, the same bytes, at once. In the end each
// result was taken once (sent again only by a later run), on its rider's
// first ride; no second ride and no visit got anything; the folder is empty.
TEST_P(ClassEnds, EveryResultTakenOnceOnItsOwnRideThroughAKillAndTheMachinesResending) {
    const ClassRow& row = GetParam();
    const char* replay = std::getenv("KELVO_KILL_SEED");
    const unsigned seed =
        replay != nullptr ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KELVO_KILL_SEED=<seed> replays it)");
    std::mt19937 random(seed);

    if (row.MemoriesNearBounds) {
        fs::create_directories(KeptFolder());
        fs::permissions(KeptFolder(), fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_NO_FATAL_FAILURE(SeedMemoriesNearBounds(KeptFolder()));
    }
    std::vector<std::unique_ptr<PseudoTerminal>> ptys;
    std::vector<std::unique_ptr<MachineLine>> lines;
    for (std::size_t port = 0; port < row.Ports; ++port) {
        ptys.push_back(std::make_unique<PseudoTerminal>());
        lines.push_back(std::make_unique<MachineLine>(*ptys.back(), machine::Polling(1ms)));
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB" + std::to_string(port)), ptys.back()->SlavePath());
    }
    std::vector<Rider> riders;
    std::map<int, int> pulseOfRide;
    for (std::size_t port = 0; port < row.Ports; ++port) {
        for (std::size_t at = 0; at < row.PerPort; ++at) {
            Rider rider = RiderNumber(static_cast<int>(riders.size()),
                                      std::string(at + 1 < 10 ? "0" : "") + std::to_string(at + 1));
            rider.Port = port;
            pulseOfRide[rider.Rides[0]] = rider.Pulse;
            riders.push_back(rider);
            Visits(rider);
        }
    }

    StartAgain();
    for (auto& line : lines) {
        ASSERT_TRUE(line->WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    }
    ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); })) << child_->Err();
    for (const Rider& rider : riders) {
        ASSERT_TRUE(lines[rider.Port]->Send(rider.Login()));
        // A data box forwards one machine at a time.
        ASSERT_TRUE(machine::Polling(1ms)([&] { return HasLineStarting(*lines[rider.Port], rider.ReplyHead()); }, Deadline))
            << rider.Login() << child_->Err();
    }
    for (auto& line : lines) {
        line->Clear();
    }

    // The class ends: the results in a random order within a second.
    std::vector<std::size_t> order(riders.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), random);
    const auto classEnds = std::chrono::steady_clock::now();
    const auto killAt = classEnds + std::chrono::milliseconds(random() % 1200);
    std::map<std::size_t, std::chrono::steady_clock::time_point> acknowledged;
    std::map<std::size_t, std::chrono::steady_clock::time_point> onDisk;
    const auto lookForAcks = [&] {
        for (std::size_t i = 0; i < riders.size(); ++i) {
            if (acknowledged.count(i) == 0 && HasLineStarting(*lines[riders[i].Port], riders[i].AckHead())) {
                acknowledged[i] = std::chrono::steady_clock::now();
            }
        }
        if (onDisk.size() < acknowledged.size()) {
            for (const auto& [i, when] : acknowledged) {
                if (onDisk.count(i) == 0 && KeptOrSent(riders[i], riders[i].Result(riders[i].Pulse))) {
                    onDisk[i] = std::chrono::steady_clock::now();
                }
            }
        }
    };
    bool killed = false;
    auto killedAt = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Rider& rider = riders[order[k]];
        ASSERT_TRUE(lines[rider.Port]->Send(rider.Result(rider.Pulse)));
        const auto next = classEnds + std::chrono::milliseconds(900 * (k + 1) / order.size());
        while (std::chrono::steady_clock::now() < next) {
            lookForAcks();
            if (row.Killed && !killed && std::chrono::steady_clock::now() >= killAt) {
                killedAt = std::chrono::steady_clock::now();
                ASSERT_NO_FATAL_FAILURE(Kill());
                killed = true;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (killed) {
            break;
        }
    }
    const auto end = std::chrono::steady_clock::now() + (killed ? 0s : Deadline);
    do {
        lookForAcks();
        if (!killed && acknowledged.size() == riders.size() && onDisk.size() == riders.size()) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < end);
    if (row.Killed && !killed) {
        killedAt = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(Kill());
        killed = true;
    }
    // Acknowledged 50 ms before the kill or earlier: on disk by then.
    std::chrono::milliseconds slowest{0};
    for (const auto& [i, when] : acknowledged) {
        if (onDisk.count(i) != 0) {
            slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(onDisk[i] - when));
        }
        if (when + 50ms < killedAt || !killed) {
            EXPECT_EQ(onDisk.count(i), 1u) << "acknowledged " << riders[i].Result(riders[i].Pulse)
                                           << " not on disk "
                                           << std::chrono::duration_cast<std::chrono::milliseconds>(killedAt - when).count()
                                           << " ms later\n" << child_->Err();
        }
    }
    RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
    RecordProperty("slowest_ack_to_disk_ms", static_cast<int>(slowest.count()));
    if (!killed) {
        EXPECT_EQ(acknowledged.size(), riders.size()) << child_->Err();
        EXPECT_LT(slowest, 1000ms) << "a result reached the disk late";
    }

    if (killed) {
        // A result acknowledged in the last milliseconds may be lost with
        // the kill, as with a power cut: only those kept count.
        std::map<std::size_t, bool> kept;
        for (std::size_t i = 0; i < riders.size(); ++i) {
            kept[i] = KeptOrSent(riders[i], riders[i].Result(riders[i].Pulse));
        }
        for (auto& line : lines) {
            line->Clear();
        }
        StartAgain();
        for (auto& line : lines) {
            ASSERT_TRUE(line->WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
        }
        // Every machine sends its result again at once: those whose
        // acknowledgement came send a copy (a cable's noise ate it).
        for (const std::size_t i : order) {
            ASSERT_TRUE(lines[riders[i].Port]->Send(riders[i].Result(riders[i].Pulse)));
            std::this_thread::sleep_for(20ms);
        }
        for (std::size_t i = 0; i < riders.size(); ++i) {
            EXPECT_TRUE(machine::Polling(5ms)([&] { return HasLineStarting(*lines[riders[i].Port], riders[i].AckHead()); },
                                               Deadline))
                << riders[i].Result(riders[i].Pulse) << " sent again, not acknowledged\n" << child_->Err();
        }
        for (std::size_t i = 0; i < riders.size(); ++i) {
            if (!kept[i] && acknowledged.count(i) != 0) {
                // Lost with the kill: its copy is the result now.
                RecordProperty("lost_at_kill_" + std::to_string(i), 1);
            }
        }
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& [ride, pulse] : pulseOfRide) {
                if (gym::BodiesOf(server_, "PUT", ExerciseTarget(ride)).empty()) {
                    return false;
                }
            }
            return KeptCount() == 0;
        },
        90s))
        << Seen();
    WaitForEventsToSettle();
    ExpectEachResultOnItsOwnRide(pulseOfRide);
    EXPECT_EQ(child_->Err().find("lost at exit"), std::string::npos);
    StopNow();
    EXPECT_EQ(KeptCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ClassEnds,
    testing::Values(ClassRow{"TwentyFourBikesOnFourDataBoxes", 4, 6, false, false},
                    ClassRow{"ThirtySixBikesMemoriesNearBounds", 4, 9, true, false},
                    ClassRow{"TwentyFourBikesKilled", 4, 6, false, true},
                    ClassRow{"ThirtySixBikesMemoriesNearBoundsKilled", 4, 9, true, true},
                    ClassRow{"TwentyBikesOnOneDataBoxKilled", 1, 20, true, true}),
    [](const testing::TestParamInfo<ClassRow>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// A power cut while the server cannot name members.

// Six members on a data box, each with two rides at bikes: her first ride's
// result at bike 01, her second's at bike 02, the second rides ending in the
// reverse order of the first. The server's member lookup is down (503):
// every result waits for it, on disk as its frame. A power cut (SIGKILL),
// then a start with the server answering: each bike's link looks its
// results up in their order, so bike 02's lookup names the last riders
// before bike 01's does. Each member's first result is taken on her first
// ride, her second on her second, each once, and her visit is closed after
// both.
TEST_F(GymDay, APowerCutWhileTheMemberLookupIsDownLeavesEachMembersResultsOnHerRidesInOrder) {
    constexpr int kMembers = 6;
    constexpr int kLineBaud = 9600;
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling(1ms));
    PacedLine paced(pty, kLineBaud);
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    std::vector<Rider> atFirstBike;
    std::vector<Rider> atSecondBike;
    std::map<int, int> pulseOfRide;
    std::set<std::string> visits;
    for (int n = 0; n < kMembers; ++n) {
        Rider rider = RiderNumber(n, "01");
        Visits(rider);
        const CannedAnswer down(503, R"({"detail":"down"})");
        server_.SetAnswer("GET", gym::UserTarget(rider.Member), down);
        Rider second = rider;
        second.Address = "02";
        second.Pulse = 150 + n;
        pulseOfRide[rider.Rides[0]] = rider.Pulse;
        pulseOfRide[rider.Rides[1]] = second.Pulse;
        visits.insert(gym::VisitTarget(rider.Member));
        atFirstBike.push_back(rider);
        atSecondBike.push_back(second);
    }

    StartAgain();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); })) << child_->Err();
    const auto sendResult = [&](const Rider& rider) {
        ASSERT_TRUE(paced.Send(rider.Result(rider.Pulse)));
        ASSERT_TRUE(machine::Polling(1ms)([&] { return HasLineStarting(line, rider.AckHead()); }, Deadline))
            << rider.Result(rider.Pulse) << child_->Err();
    };
    for (int n = 0; n < kMembers; ++n) {
        ASSERT_NO_FATAL_FAILURE(sendResult(atFirstBike[static_cast<std::size_t>(n)]));
    }
    for (int n = kMembers - 1; n >= 0; --n) {
        ASSERT_NO_FATAL_FAILURE(sendResult(atSecondBike[static_cast<std::size_t>(n)]));
    }
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<UploadStep> steps = KeptSteps();
        return std::count_if(steps.begin(), steps.end(), [](const UploadStep& step) { return step.AwaitsMember(); }) ==
               2 * kMembers;
    })) << child_->Err();
    ASSERT_NE(child_->Err().find("its member could not be looked up"), std::string::npos) << child_->Err();
    ASSERT_NO_FATAL_FAILURE(Kill());

    for (const Rider& rider : atFirstBike) {
        Visits(rider);  // the member lookup answers again
    }
    StartAgain();
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& [ride, pulse] : pulseOfRide) {
                if (gym::BodiesOf(server_, "PUT", ExerciseTarget(ride)).empty()) {
                    return false;
                }
            }
            for (const std::string& visit : visits) {
                if (gym::BodiesOf(server_, "PUT", visit).empty()) {
                    return false;
                }
            }
            return KeptCount() == 0;
        },
        60s))
        << Seen();
    WaitForEventsToSettle();
    ExpectEachResultOnItsOwnRide(pulseOfRide, visits);
    const std::vector<std::pair<std::string, std::string>> requests = gym::LinkRequests(server_);
    const auto firstPut = [&](const std::string& target) {
        return std::find(requests.begin(), requests.end(), std::make_pair(std::string("PUT"), target)) -
               requests.begin();
    };
    for (const Rider& rider : atFirstBike) {
        SCOPED_TRACE("member " + std::to_string(rider.Member.Id));
        const auto close = firstPut(gym::VisitTarget(rider.Member));
        EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(rider.Member)).size(), 1u) << Seen();
        EXPECT_GT(close, firstPut(ExerciseTarget(rider.Rides[0]))) << "her visit closed before her first ride\n" << Seen();
        EXPECT_GT(close, firstPut(ExerciseTarget(rider.Rides[1]))) << "her visit closed before her second ride\n"
                                                                  << Seen();
    }
    StopNow();
}

// ---------------------------------------------------------------------------
// Results held through an outage, across stops and kills.

enum class Outage {
    OutOfReach,      // no answer at all
    AllRefused,      // 503 to every request
    UploadsRefused,  // 503 to her lookups and uploads, the rest of the server working
};

struct HeldRow {
    const char* Name;
    Outage How;
    bool Kills;  // SIGKILL between the runs; else SIGTERM
};

void PrintTo(const HeldRow& row, std::ostream* out) { *out << row.Name; }

class HeldAcrossRuns : public GymDay, public testing::WithParamInterface<HeldRow> {
protected:
    void SetUp() override {
        GymDay::SetUp();
        if (GetParam().How == Outage::OutOfReach) {
            WriteServerSettings(Root() / "docs", door_.Address(), kPassword, LocalHttpsServer::CaFile());
        }
    }

    // A start-up does not get past a server that is out of reach or refuses
    // everything: the ports stay shut then.
    bool PortsOpenWhileDown() const { return GetParam().How == Outage::UploadsRefused; }

    void ServerDown(const Rider& rider) {
        if (GetParam().How == Outage::OutOfReach) {
            door_.Shut();
            return;
        }
        const CannedAnswer down(503, R"({"detail":"down"})");
        if (GetParam().How == Outage::AllRefused) {
            server_.SetDefaultAnswer(down);
            for (const char* target : {gym::kEquipmentTarget, gym::kActivitiesTarget, gym::kMachinesTarget}) {
                server_.SetAnswer("GET", target, down);
            }
            server_.SetAnswer("POST", gym::kEventsTarget, down);
        }
        for (const std::string& target : {gym::UserTarget(rider.Member), gym::TrainingsTarget(rider.Member),
                                          gym::LastVisitTarget(rider.Member)}) {
            server_.SetAnswer("GET", target, down);
        }
        for (const int ride : rider.Rides) {
            server_.SetAnswer("PUT", ExerciseTarget(ride), down);
        }
        server_.SetAnswer("PUT", gym::VisitTarget(rider.Member), down);
    }

    void ServerBack(const Rider& rider) {
        if (GetParam().How == Outage::OutOfReach) {
            door_.Open();
            return;
        }
        if (GetParam().How == Outage::AllRefused) {
            server_.SetDefaultAnswer(CannedAnswer(404, R"({"detail":"Not found."})"));
            gym::ServeStartup(server_);
        }
        Visits(rider);
    }

    // Between two runs.
    void EndRun() {
        if (GetParam().Kills) {
            Kill();
        } else {
            StopNow();
        }
    }

    OutageDoor door_{server_.Port()};
};

// She logs in at her bike; the server goes out. Her first result comes (its
// ride known), the program is stopped or killed, started again; her second
// result comes (no link knows her now: it waits for its lookup), again a
// stop or kill, a start; the machine sends the second again (its
// acknowledgement was missed), then her third result; a last stop or kill
// and start. (Where the ports stay shut while the server is down, all three
// come in the first run, then two stops or kills.) The server comes back: within seconds of its first answer all
// three are taken, each on its own ride in the order she rode them, and her
// visit is closed after them; nothing is left in the folder.
TEST_P(HeldAcrossRuns, AllGoWithinSecondsOfTheServersFirstAnswerEachOnItsRideInOrder) {
    Rider her;
    her.Member.VisitId = 5301;
    her.Address = "01";
    her.Rides = {6301, 6302, 6303};
    Visits(her);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling(1ms));
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());

    StartAgain();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); })) << child_->Err();
    ASSERT_TRUE(line.Send(her.Login()));
    ASSERT_TRUE(machine::Polling(1ms)([&] { return HasLineStarting(line, her.ReplyHead()); }, Deadline)) << child_->Err();
    ServerDown(her);

    const std::vector<int> pulses{121, 122, 123};
    const auto sendAndWait = [&](int pulse) {
        line.Clear();
        ASSERT_TRUE(line.Send(her.Result(pulse)));
        ASSERT_TRUE(machine::Polling(1ms)([&] { return HasLineStarting(line, her.AckHead()); }, Deadline))
            << child_->Err();
        ASSERT_TRUE(WaitUntil([&] { return KeptOrSent(her, her.Result(pulse)); })) << child_->Err();
    };
    const auto nextRun = [&] {
        EndRun();
        line.Clear();
        StartAgain();
        if (PortsOpenWhileDown()) {
            ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
        }
    };
    ASSERT_NO_FATAL_FAILURE(sendAndWait(pulses[0]));
    std::this_thread::sleep_for(6s);  // its tries fail
    if (!PortsOpenWhileDown()) {
        // All three in the first run: later starts open no port.
        ASSERT_NO_FATAL_FAILURE(sendAndWait(pulses[1]));
        ASSERT_NO_FATAL_FAILURE(sendAndWait(pulses[1]));  // the copy
        ASSERT_NO_FATAL_FAILURE(sendAndWait(pulses[2]));
        std::this_thread::sleep_for(6s);
        ASSERT_NO_FATAL_FAILURE(nextRun());
        std::this_thread::sleep_for(6s);
        ASSERT_NO_FATAL_FAILURE(nextRun());
    } else {
        ASSERT_NO_FATAL_FAILURE(nextRun());
        ASSERT_NO_FATAL_FAILURE(sendAndWait(pulses[1]));
        std::this_thread::sleep_for(6s);
        ASSERT_NO_FATAL_FAILURE(nextRun());
        ASSERT_NO_FATAL_FAILURE(sendAndWait(pulses[1]));  // the copy
        ASSERT_NO_FATAL_FAILURE(sendAndWait(pulses[2]));
    }
    std::this_thread::sleep_for(12s);
    ASSERT_NO_FATAL_FAILURE(nextRun());
    std::this_thread::sleep_for(12s);
    for (const int ride : her.Rides) {
        for (const std::string& body : gym::BodiesOf(server_, "PUT", ExerciseTarget(ride))) {
            EXPECT_EQ(AveragePulseOf(body), pulses[static_cast<std::size_t>(ride - her.Rides[0])]) << ride << ": " << body;
        }
    }

    const std::size_t before = board_.Arrivals();
    const auto back = std::chrono::steady_clock::now();
    ServerBack(her);
    ASSERT_TRUE(WaitUntil([&] { return board_.Arrivals() > before; }, 150s)) << "nothing reached the server\n"
                                                                             << child_->Err();
    const auto firstAnswer = std::max(board_.ArrivalAt(before), back);
    const auto lastTaken = [&]() -> std::optional<std::vector<std::chrono::steady_clock::time_point>> {
        std::vector<std::chrono::steady_clock::time_point> at;
        for (const int ride : her.Rides) {
            const auto put = board_.FirstPut(ExerciseTarget(ride), firstAnswer);
            if (!put) {
                return std::nullopt;
            }
            at.push_back(*put);
        }
        return at;
    };
    ASSERT_TRUE(WaitUntil([&] { return lastTaken().has_value() && KeptCount() == 0; }, 120s)) << Seen();
    const std::vector<std::chrono::steady_clock::time_point> taken = *lastTaken();
    const auto latest = *std::max_element(taken.begin(), taken.end());
    EXPECT_LT(latest - firstAnswer, 5s) << "held results went "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(latest - firstAnswer).count()
                                        << " ms after the server's first answer\n" << Seen();
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end())) << "not in the order she rode\n" << Seen();
    WaitForEventsToSettle();

    std::map<int, int> pulseOfRide;
    for (std::size_t i = 0; i < her.Rides.size(); ++i) {
        pulseOfRide[her.Rides[i]] = pulses[i];
    }
    ExpectEachResultOnItsOwnRide(pulseOfRide, {gym::VisitTarget(her.Member)}, GetParam().How != Outage::OutOfReach);
    // Her visit is closed after all three rides were taken.
    const auto close = board_.FirstPut(gym::VisitTarget(her.Member), firstAnswer);
    ASSERT_TRUE(close) << "her visit never closed\n" << Seen();
    EXPECT_GE(*close, latest) << "her visit closed before her rides\n" << Seen();
    StopNow();
}

INSTANTIATE_TEST_SUITE_P(Outages, HeldAcrossRuns,
                         testing::Values(HeldRow{"OutOfReachThroughStops", Outage::OutOfReach, false},
                                         HeldRow{"OutOfReachThroughKills", Outage::OutOfReach, true},
                                         HeldRow{"AllRefusedThroughStops", Outage::AllRefused, false},
                                         HeldRow{"AllRefusedThroughKills", Outage::AllRefused, true}),
                         [](const testing::TestParamInfo<HeldRow>& info) { return std::string(info.param.Name); });

// The server answers its other requests while it refuses results with 503:
// a result whose prompted try was refused again is prompted by a later
// answer too, so it goes within seconds of the server taking results again
// (not at the end of its pause, 80 s or 640 s as its tries made it), before
// her later results, and the visit's close after them.
INSTANTIATE_TEST_SUITE_P(RefusedOutages, HeldAcrossRuns,
                         testing::Values(HeldRow{"UploadsRefusedThroughStops", Outage::UploadsRefused, false},
                                         HeldRow{"UploadsRefusedThroughKills", Outage::UploadsRefused, true}),
                         [](const testing::TestParamInfo<HeldRow>& info) { return std::string(info.param.Name); });

}  // namespace
