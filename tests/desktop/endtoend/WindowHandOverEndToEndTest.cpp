// The window opened while the service holds results waiting for their
// members' lookups, a class ending at the window, the window ended (closed or
// killed) in the middle of it and the service started after it, the machines
// sending again what they sent: every result is taken once, on its rider's
// own ride, and nothing is left. The real service runs under the stand-in
// manager on a private bus, the window as a child on the offscreen platform,
// bikes behind a data box on a pseudo-terminal.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/endtoend/WindowBesideService.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/GymDay.h"
#include "tests/support/dbus/FakeSystemBusServicesProcess.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace servicetest;
using namespace gymday;
using desktoptest::CountStarting;
using machine::MachineLine;

struct HandOverRow {
    const char* Name;
    int Signal;  // how the window ends
    // The class ends as the window opens (the service being stopped), not
    // while the window runs the machines.
    bool ClassAsItOpens;
    // The server takes the class's results but answers none of them: the
    // window is ended while their exchanges hang, and signalled again
    // while its engine waits for them.
    bool ServerHangs = false;
};

void PrintTo(const HandOverRow& row, std::ostream* out) { *out << row.Name; }

class WindowHandOver : public desktoptest::WindowBesideService<testing::TestWithParam<HandOverRow>> {
protected:
    WindowHandOver() : WindowBesideService(machine::Polling(2ms)) {}

    std::string Said() const override {
        return testing::PrintToString(gym::LinkRequests(server_)) + "\n--- window:\n" +
               WindowBesideService::Said();
    }

    // Sends each rider's result and waits for its acknowledgement.
    void Ride(const std::vector<Rider>& riders, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            ASSERT_TRUE(line_.Send(riders[i].Result(riders[i].Pulse)));
            std::this_thread::sleep_for(20ms);
        }
        for (std::size_t i = from; i < to; ++i) {
            EXPECT_TRUE(machine::Polling(2ms)([&] { return HasLineStarting(line_, riders[i].AckHead()); }, Deadline))
                << riders[i].Result(riders[i].Pulse) << " not acknowledged\n" << Said();
        }
    }

    Board board_{server_};
};

// Eight riders behind one data box, each with a visit of two rides. The
// service acknowledges the first four results while the server cannot name
// their members (503): they wait for their lookups, on disk. The window
// opens; the four machines send their results again (the same bytes); the
// server names members again; the other four riders end at once (as the
// window opens, or while it runs the machines), and the window is ended
// within half a second of that. The service runs again and
// every machine sends its result once more. In the end each ride's PUTs
// carry its own rider's result, no second ride nor visit got one, and the
// folder holds nothing.
TEST_P(WindowHandOver, ResultsWaitingAndAClassEndingAtTheWindowAreEachTakenOnceOnTheirOwnRide) {
    std::mt19937 random(std::random_device{}());
    constexpr std::size_t kRiders = 8;
    std::vector<Rider> riders;
    std::map<int, int> pulseOfRide;
    for (std::size_t n = 0; n < kRiders; ++n) {
        Rider rider;
        rider.Member.Id = 2000 + static_cast<int>(n);
        rider.Member.FirstName = "W" + std::to_string(n);
        rider.Member.Card = "beef00" + std::string(1, "0123456789abcdef"[n / 16]) + std::string(1, "0123456789abcdef"[n % 16]);
        rider.Member.VisitId = 8500 + static_cast<int>(n);
        rider.Address = "0" + std::to_string(n + 1);
        rider.Rides = {9500 + 2 * static_cast<int>(n), 9501 + 2 * static_cast<int>(n)};
        rider.Pulse = 130 + static_cast<int>(n);
        pulseOfRide[rider.Rides[0]] = rider.Pulse;
        riders.push_back(rider);
        board_.Visits(rider);
    }
    const auto lookupsRefused = [&](bool refused) {
        for (const Rider& rider : riders) {
            if (refused) {
                server_.SetAnswer("GET", gym::UserTarget(rider.Member), {503, R"({"detail":"down"})"});
            } else {
                board_.Visits(rider);
            }
        }
    };
    lookupsRefused(true);
    ASSERT_NO_FATAL_FAILURE(StartManager());
    board_.NextRun();
    ASSERT_NO_FATAL_FAILURE(Ride(riders, 0, 4));
    ASSERT_TRUE(WaitUntil([&] { return KeptCount(".result") >= 4; })) << Said();

    // The window opens.
    line_.Clear();
    board_.NextRun();
    window_ = Window(nullptr, "out");
    ASSERT_TRUE(window_->Started());
    const auto classEnds = [&] {
        for (std::size_t i = 4; i < kRiders; ++i) {
            ASSERT_TRUE(line_.Send(riders[i].Result(riders[i].Pulse)));
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        }
    };
    if (GetParam().ClassAsItOpens) {
        lookupsRefused(false);
        ASSERT_NO_FATAL_FAILURE(classEnds());
    }
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-ended") == 1; })) << Said();
    ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, Deadline)) << Said();
    // Those whose acknowledgement did not come send again: the copies.
    ASSERT_NO_FATAL_FAILURE(Ride(riders, 0, GetParam().ClassAsItOpens ? kRiders : 4));
    lookupsRefused(false);
    if (GetParam().ServerHangs) {
        for (const Rider& rider : riders) {
            for (const int ride : rider.Rides) {
                server_.SetAnswer("PUT", ExerciseTarget(ride),
                                  CannedAnswer(200, R"({"id":)" + std::to_string(ride) + "}").After(20s));
            }
        }
    }
    line_.Clear();
    if (!GetParam().ClassAsItOpens) {
        ASSERT_NO_FATAL_FAILURE(classEnds());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
    const auto signalled = std::chrono::steady_clock::now();
    window_->Signal(GetParam().Signal);
    if (GetParam().ServerHangs) {
        // While the engine waits for the server: the loop takes this one.
        std::this_thread::sleep_for(2500ms);
        window_->Signal(SIGTERM);
    }
    ExitStatus status;
    ASSERT_TRUE(window_->WaitForExit(status, 30s)) << Said();
    if (GetParam().ServerHangs) {
        // The engine's five seconds, the service's start after a signal, a margin.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s) << Said();
        EXPECT_EQ(window_->Err().find("does not answer"), std::string::npos) << Said();
        lookupsRefused(false);
    }

    // The service runs again; every machine sends its result again.
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-started") == 2; }, 60s))
        << testing::PrintToString(services_->ServiceEvents()) << Said();
    board_.NextRun();
    ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, Deadline)) << Said();
    line_.Clear();
    ASSERT_NO_FATAL_FAILURE(Ride(riders, 0, kRiders));
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& [ride, pulse] : pulseOfRide) {
                if (gym::BodiesOf(server_, "PUT", ExerciseTarget(ride)).empty()) return false;
            }
            return KeptCount(".result") == 0;
        },
        90s))
        << Said();
    std::this_thread::sleep_for(3s);

    for (const auto& [ride, pulse] : pulseOfRide) {
        SCOPED_TRACE("ride " + std::to_string(ride));
        const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", ExerciseTarget(ride));
        for (const std::string& body : bodies) {
            EXPECT_EQ(AveragePulseOf(body), pulse) << "another result on this ride: " << body;
        }
        const std::vector<int> runs = board_.RunsOfPuts(ExerciseTarget(ride));
        EXPECT_EQ(std::set<int>(runs.begin(), runs.end()).size(), runs.size())
            << "sent twice by one program: " << testing::PrintToString(runs) << "\n" << Said();
    }
    for (const auto& [method, target] : gym::LinkRequests(server_)) {
        if (method == "PUT") {
            EXPECT_EQ(pulseOfRide.count(ExerciseOf(target)), 1u) << target << " got a PUT\n" << Said();
        }
    }
    EXPECT_EQ(KeptCount(".result"), 0u);
    EXPECT_EQ(KeptCount(".tmp"), 0u);
    EXPECT_EQ(KeptCount(".damaged"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, WindowHandOver,
                         testing::Values(HandOverRow{"ClassAtTheWindowThenSigterm", SIGTERM, false},
                                         HandOverRow{"ClassAtTheWindowThenSigkill", SIGKILL, false},
                                         HandOverRow{"ClassAsTheWindowOpensThenSigterm", SIGTERM, true},
                                         HandOverRow{"ClassAsTheWindowOpensThenSigkill", SIGKILL, true},
                                         HandOverRow{"ClassAtTheWindowThenSigtermsWhileTheServerHangs", SIGTERM, false,
                                                     true}),
                         [](const testing::TestParamInfo<HandOverRow>& info) { return std::string(info.param.Name); });

}  // namespace
