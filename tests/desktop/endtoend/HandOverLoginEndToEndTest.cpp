// A member's login at her bike while one program hands the machines over to
// the other. The window killed while her result waits for its member's
// lookup, her machine sending her login from then on, the window not yet
// collected by its parent when the service starts after it; and her login
// at the service while the window waits for a password to stop it. Her
// results each go to the ride she rode them on, once. The real service runs
// under the stand-in manager on a private bus, the window as a child on the
// offscreen platform, her bike on a pseudo-terminal.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/machine_link/LineState.h"
#include "engine/settings_model/Settings.h"
#include "tests/desktop/endtoend/WindowBesideService.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/GymDay.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/serial/PacedLine.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace std::chrono_literals;
using namespace servicetest;
using namespace gymday;
using desktoptest::CountStarting;
using machine::MachineLine;

// A machine whose login nobody answered sends it again so often.
constexpr auto kLoginAgainEvery = 250ms;
// A login seen again within the line's repeat window is the same login: a
// member's next tap comes later than that.
constexpr auto kNextTapAfter = std::chrono::seconds(RecentCallList::RepeatWindowSeconds + 1);

// What the service logs when the server refuses her login's member lookup.
const std::string kHerLoginRefused = "member lookup for card ******01 at machine 0101";

// Her at bike 01, her visit with two rides there.
Rider Her() {
    Rider her;
    her.Member.Id = 3100;
    her.Member.FirstName = "Hedda";
    her.Member.Card = "c0ffee01";
    her.Member.VisitId = 8700;
    her.Address = "01";
    her.Rides = {9701, 9702};
    return her;
}

// Whether the process has ended and waits for its parent to collect it.
bool Zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t nameEnd = line.rfind(')');
    return nameEnd != std::string::npos && line.size() > nameEnd + 2 && line[nameEnd + 2] == 'Z';
}

// Her machine sends her login, at the line's speed, every kLoginAgainEvery
// from `after` on, until it is answered: on a thread of its own, which reads
// the line meanwhile (nothing else may).
class LoginUntilAnswered {
public:
    LoginUntilAnswered(MachineLine& line, PseudoTerminal& pty, const Rider& her, std::chrono::milliseconds after)
        : thread_([this, &line, &pty, her, after] { Run(line, pty, her, after); }) {}
    ~LoginUntilAnswered() {
        stop_ = true;
        thread_.join();
    }
    LoginUntilAnswered(const LoginUntilAnswered&) = delete;
    LoginUntilAnswered& operator=(const LoginUntilAnswered&) = delete;

    bool Answered(std::chrono::milliseconds limit) {
        return WaitUntil([&] { return answered_.load(); }, limit);
    }

private:
    void Run(MachineLine& line, PseudoTerminal& pty, const Rider& her, std::chrono::milliseconds after) {
        PacedLine paced(pty, kDefaultBaud);
        const auto stopped = [&] { return stop_.load(); };
        machine::Polling(5ms)(stopped, after);
        while (!stop_) {
            paced.Send(her.Login());
            if (machine::Polling(2ms)([&] { return stop_ || HasLineStarting(line, her.ReplyHead()); },
                                      kLoginAgainEvery) &&
                !stop_) {
                answered_ = true;
                return;
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

// Her bike on the line the window and the service take turns at, and the
// server's board of her visit. `Base`: as for WindowBesideService.
template <class Base>
class HerBike : public desktoptest::WindowBesideService<Base> {
protected:
    using Beside = desktoptest::WindowBesideService<Base>;
    HerBike() : Beside(machine::Polling(2ms)) {}

    std::string Said() const override {
        return testing::PrintToString(gym::LinkRequests(this->server_)) + "\n--- window:\n" + Beside::Said();
    }

    // She taps her card once, and her machine gets its answer.
    void LogIn() {
        this->line_.Clear();
        ASSERT_TRUE(this->line_.Send(her_.Login()));
        ASSERT_TRUE(machine::Polling(2ms)([&] { return HasLineStarting(this->line_, her_.ReplyHead()); }, Deadline))
            << Said();
    }

    // Her machine sends this result; true once it is acknowledged.
    bool Acknowledged(const std::string& result) {
        this->line_.Clear();
        return this->line_.Send(result) &&
               machine::Polling(2ms)([&] { return HasLineStarting(this->line_, her_.AckHead()); }, Deadline);
    }

    // The server took a result of each ride and closed her visit, and
    // nothing is left in the folder; false at once when `failed` holds.
    bool AllTaken(const std::function<bool()>& failed = [] { return false; }) {
        return WaitUntil(
            [&] {
                if (failed()) return true;
                for (const int ride : her_.Rides) {
                    if (!board_.FirstPut(ExerciseTarget(ride), kEver)) return false;
                }
                return board_.FirstPut(gym::VisitTarget(her_.Member), kEver) && this->KeptCount(".result") == 0;
            },
            60s) && !failed();
    }

    // The result a ride is to get: its average pulse, and the run of the
    // program that takes it (Board::NextRun).
    struct Taken {
        int Pulse;
        int Run;
    };
    // Each ride's PUTs carry her result of it, once, from the run of the
    // program that took it; her visit closed after them; no other PUT; the
    // folder empty.
    void ExpectEachResultOnItsRide(const std::map<int, Taken>& rides) {
        const auto closed = board_.FirstPut(gym::VisitTarget(her_.Member), kEver);
        for (const auto& [ride, taken] : rides) {
            SCOPED_TRACE("ride " + std::to_string(ride));
            for (const std::string& body : gym::BodiesOf(this->server_, "PUT", ExerciseTarget(ride))) {
                EXPECT_EQ(AveragePulseOf(body), taken.Pulse) << "another result on this ride: " << body;
            }
            EXPECT_EQ(board_.RunsOfPuts(ExerciseTarget(ride)), std::vector<int>{taken.Run}) << Said();
            const auto put = board_.FirstPut(ExerciseTarget(ride), kEver);
            EXPECT_TRUE(closed && put && *closed >= *put) << "her visit closed before this ride was taken";
        }
        for (const auto& [method, target] : gym::LinkRequests(this->server_)) {
            if (method == "PUT" && target != gym::VisitTarget(her_.Member)) {
                EXPECT_EQ(rides.count(ExerciseOf(target)), 1u) << target << " got a PUT\n" << Said();
            }
        }
        EXPECT_EQ(board_.RunsOfPuts(gym::VisitTarget(her_.Member)).size(), 1u) << Said();
        EXPECT_EQ(this->KeptCount(".result"), 0u);
        EXPECT_EQ(this->KeptCount(".tmp"), 0u);
    }

    // Since the board's first request.
    static constexpr std::chrono::steady_clock::time_point kEver{};
    const Rider her_ = Her();
    Board board_{this->server_};
};

// ---------------------------------------------------------------------------
// The window killed while her result waits for its lookup.

struct KillRow {
    const char* Name;
    // The window is killed once its lookup of her member was refused; else
    // as soon as her result is on disk (its lookup may be under way).
    bool AfterARefusedLookup;
    // Her machine begins sending her login this long after the kill.
    std::chrono::milliseconds LoginAfter;
    // The server names members again before the service starts; else once
    // the service was refused her login's lookup (she then taps again).
    bool ServerBackBeforeTheStart;
};

void PrintTo(const KillRow& row, std::ostream* out) { *out << row.Name; }

class WindowKilledWhileHerResultWaits : public HerBike<testing::TestWithParam<KillRow>> {};

// Her result at the window is acknowledged while the server cannot name her
// member (503): it waits on disk for its lookup. The window is killed; from
// then on her machine sends her login every 0.25 s until it is answered (a
// login the server refused gets no answer: she taps again), and the test, a
// busy parent, collects the window only once the service has answered her.
// The service, started again once the window's process ended, takes her
// waiting result over before it opens her port: the result goes on her
// first ride, her login is handed the second, and her next result (another
// pulse) goes on that one; each once, her visit closed after them, the
// folder empty.
TEST_P(WindowKilledWhileHerResultWaits, ItTakesHerFirstRideAndHerLoginTheSecond) {
    const KillRow& row = GetParam();
    constexpr int kWaitingPulse = 131;
    constexpr int kNextPulse = 142;
    const auto membersNamed = [&](bool named) {
        if (named) {
            board_.Visits(her_);
        } else {
            server_.SetAnswer("GET", gym::UserTarget(her_.Member), {503, R"({"detail":"down"})"});
        }
    };
    board_.Visits(her_);
    membersNamed(false);
    ASSERT_NO_FATAL_FAILURE(StartManager());

    line_.Clear();
    board_.NextRun();
    window_ = Window(nullptr, "out");
    ASSERT_TRUE(window_->Started());
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-ended") == 1; })) << Said();
    ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, Deadline)) << Said();
    ASSERT_TRUE(Acknowledged(her_.Result(kWaitingPulse))) << Said();
    ASSERT_TRUE(machine::Polling(1ms)(
        [&] {
            return KeptCount(".result") == 1 &&
                   (!row.AfterARefusedLookup ||
                    window_->Err().find("its member could not be looked up") != std::string::npos);
        },
        Deadline))
        << Said();

    const std::size_t serviceLogBefore = ServiceLog().size();
    window_->Signal(SIGKILL);
    board_.NextRun();
    line_.Clear();
    auto login = std::make_unique<LoginUntilAnswered>(line_, pty_, her_, row.LoginAfter);
    if (row.ServerBackBeforeTheStart) membersNamed(true);
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-started") == 2; }))
        << testing::PrintToString(services_->ServiceEvents()) << Said();
    if (!row.ServerBackBeforeTheStart) {
        // Her machine gets no answer, and what it sends again within the
        // repeat window is that same login: she takes her card away and taps
        // again.
        ASSERT_TRUE(WaitUntil([&] {
            return ServiceLog().find(kHerLoginRefused, serviceLogBefore) != std::string::npos;
        })) << Said();
        membersNamed(true);
        login.reset();
        std::this_thread::sleep_for(kNextTapAfter);
        login = std::make_unique<LoginUntilAnswered>(line_, pty_, her_, 0ms);
    }
    ASSERT_TRUE(login->Answered(Deadline)) << "her login was not answered\n" << Said();
    // The service started while the window stood ended and not collected.
    EXPECT_TRUE(Zombie(window_->Pid())) << "collected before the service answered her login";
    ExitStatus status;
    ASSERT_TRUE(window_->WaitForExit(status)) << Said();

    ASSERT_TRUE(Acknowledged(her_.Result(kNextPulse))) << Said();
    ASSERT_TRUE(AllTaken()) << Said();
    ExpectEachResultOnItsRide({{her_.Rides[0], {kWaitingPulse, 2}}, {her_.Rides[1], {kNextPulse, 2}}});
    const std::string log = ServiceLog().substr(serviceLogBefore);
    const std::size_t takenOver = log.find("kept from an earlier run: its member is looked up again");
    const std::size_t portOpened = log.find("Opening the serial port");
    ASSERT_NE(takenOver, std::string::npos) << log;
    ASSERT_NE(portOpened, std::string::npos) << log;
    EXPECT_LT(takenOver, portOpened) << "her port opened before her waiting result was taken over\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, WindowKilledWhileHerResultWaits,
    testing::Values(KillRow{"KilledAtItsRecord_LoginAtOnce_ServerBackBeforeTheStart", false, 0ms, true},
                    KillRow{"KilledAtItsRecord_LoginHalfASecondLater_ServerBackAfterTheStart", false, 500ms, false},
                    KillRow{"KilledAfterItsLookupWasRefused_LoginAtOnce_ServerBackAfterTheStart", true, 0ms, false},
                    KillRow{"KilledAfterItsLookupWasRefused_LoginHalfASecondLater_ServerBackBeforeTheStart", true,
                            500ms, true}),
    [](const testing::TestParamInfo<KillRow>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Her login at the service while the window waits for its stop.

// The manager answers the window's stop once a password is typed.
constexpr int kPasswordTypedAfterMs = 8000;

class HerLoginWhileTheWindowWaitsForTheStop : public HerBike<testing::Test> {};

// She rode at bike 01 through the service. The window opens and reads the
// folder; the manager answers its stop 8 s later (a password prompt).
// Meanwhile she logs in again at bike 01, through the service, which hands
// her her second ride. Her ride there, a programme without a pulse belt as
// the first, gives the very same bytes, and reaches the window once the
// service has stopped: a result of its own, taken on her second ride, not
// a copy of the first; her visit closed after both.
TEST_F(HerLoginWhileTheWindowWaitsForTheStop, HerNextResultOfTheSameBytesIsTakenOnHerSecondRide) {
    constexpr int kNoBelt = 0;
    board_.Visits(her_);
    ASSERT_NO_FATAL_FAILURE(StartManager({"--stop=done-after-ms:" + std::to_string(kPasswordTypedAfterMs)}));
    const auto firstLogin = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_TRUE(Acknowledged(her_.Result(kNoBelt))) << Said();
    ASSERT_TRUE(WaitUntil([&] { return !board_.RunsOfPuts(ExerciseTarget(her_.Rides[0])).empty(); })) << Said();

    // A while later (her next login is no repeat of the first), the window
    // opens.
    std::this_thread::sleep_until(firstLogin + kNextTapAfter);
    board_.NextRun();
    window_ = Window(nullptr, "out");
    ASSERT_TRUE(window_->Started());
    // Its lock beside the service's: it has opened the folder, and reads
    // what the service acknowledged right after.
    ASSERT_TRUE(WaitUntil([&] { return KeptCount(".lock") == 2; })) << Said();
    std::vector<std::string> calls;
    ASSERT_TRUE(WaitUntil([&] {
        for (std::string& call : services_->TakeCalls()) calls.push_back(std::move(call));
        return CountStarting(calls, "StopUnit Kelvo_Quintar_Interface.service") == 1;
    })) << Said();
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_EQ(CountStarting(services_->ServiceEvents(), "service-ended"), 0u)
        << "the service stopped before it answered her login";

    line_.Clear();
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-ended") == 1; }))
        << Said();
    ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, Deadline)) << Said();
    ASSERT_TRUE(Acknowledged(her_.Result(kNoBelt))) << Said();
    const auto takenAsACopy = [&] { return window_->Err().find("not taken a second time") != std::string::npos; };
    ASSERT_TRUE(AllTaken(takenAsACopy)) << Said();
    EXPECT_FALSE(takenAsACopy()) << Said();
    ExpectEachResultOnItsRide({{her_.Rides[0], {kNoBelt, 0}}, {her_.Rides[1], {kNoBelt, 1}}});
}

// ---------------------------------------------------------------------------
// The window's call for the stop runs out (a password prompt left open); the
// prompt is answered a while later, and the service stops then.

// The manager takes the stop this long after the window's call ran out.
constexpr int kPromptAnsweredAfterMs = 8000;

class PromptAnsweredAfterTheCallRanOut : public HerBike<testing::Test> {
protected:
    // The window opens, asks for the stop, and its call runs out at once.
    void OpenTheWindow() {
        window_ = Window(nullptr, "out");
        ASSERT_TRUE(window_->Started());
        ASSERT_TRUE(WaitUntil([&] { return window_->Err().find("stopping the service failed: error code 1053") !=
                                           std::string::npos; }))
            << Said();
    }
    // The service has stopped, and the window has opened her port.
    void ServiceStoppedAndHerPortOpenAtTheWindow() {
        line_.Clear();
        ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-ended") == 1; }))
            << Said();
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, Deadline)) << Said();
    }
    bool TakenAsACopy() const { return window_->Err().find("not taken a second time") != std::string::npos; }
};

// She rides at the service after the window's call ran out; her machine
// misses the acknowledgement. The prompt is answered: the service stops, and
// the window, which followed it, reads what it left before it opens her
// port: her machine's copy is acknowledged and taken nowhere; her ride got
// her result once.
TEST_F(PromptAnsweredAfterTheCallRanOut, HerMachinesCopyOfHerResultAtTheServiceIsTakenNowhere) {
    constexpr int kPulse = 128;
    board_.Visits(her_);
    ASSERT_NO_FATAL_FAILURE(StartManager({"--stop=ran-out-then-taken-after-ms:" + std::to_string(kPromptAnsweredAfterMs)}));
    ASSERT_NO_FATAL_FAILURE(OpenTheWindow());
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_EQ(CountStarting(services_->ServiceEvents(), "service-ended"), 0u) << "the service stopped before her ride";
    ASSERT_TRUE(Acknowledged(her_.Result(kPulse))) << Said();
    ASSERT_TRUE(WaitUntil([&] { return !board_.RunsOfPuts(ExerciseTarget(her_.Rides[0])).empty(); })) << Said();

    ASSERT_NO_FATAL_FAILURE(ServiceStoppedAndHerPortOpenAtTheWindow());
    ASSERT_TRUE(Acknowledged(her_.Result(kPulse))) << Said();
    ASSERT_TRUE(WaitUntil([&] { return TakenAsACopy(); })) << Said();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(board_.RunsOfPuts(ExerciseTarget(her_.Rides[0])).size(), 1u) << Said();
    EXPECT_TRUE(board_.RunsOfPuts(ExerciseTarget(her_.Rides[1])).empty()) << Said();
    EXPECT_EQ(KeptCount(".result"), 0u);
}

// She rode at the service before the window opened. After the window's call
// ran out she logs in again there and is handed her second ride; the prompt
// is answered and the service stops. Her ride, a programme without a pulse
// belt as the first, gives the very same bytes at the window: a result of
// its own, taken on her second ride; her visit closed after both.
TEST_F(PromptAnsweredAfterTheCallRanOut, HerNextResultOfTheSameBytesAfterHerLoginThereIsTakenOnHerSecondRide) {
    constexpr int kNoBelt = 0;
    board_.Visits(her_);
    ASSERT_NO_FATAL_FAILURE(StartManager({"--stop=ran-out-then-taken-after-ms:" + std::to_string(kPromptAnsweredAfterMs)}));
    const auto firstLogin = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_TRUE(Acknowledged(her_.Result(kNoBelt))) << Said();
    ASSERT_TRUE(WaitUntil([&] { return !board_.RunsOfPuts(ExerciseTarget(her_.Rides[0])).empty(); })) << Said();
    std::this_thread::sleep_until(firstLogin + kNextTapAfter);

    board_.NextRun();
    ASSERT_NO_FATAL_FAILURE(OpenTheWindow());
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_EQ(CountStarting(services_->ServiceEvents(), "service-ended"), 0u)
        << "the service stopped before it answered her login";

    ASSERT_NO_FATAL_FAILURE(ServiceStoppedAndHerPortOpenAtTheWindow());
    ASSERT_TRUE(Acknowledged(her_.Result(kNoBelt))) << Said();
    ASSERT_TRUE(AllTaken([&] { return TakenAsACopy(); })) << Said();
    EXPECT_FALSE(TakenAsACopy()) << Said();
    ExpectEachResultOnItsRide({{her_.Rides[0], {kNoBelt, 0}}, {her_.Rides[1], {kNoBelt, 1}}});
}

}  // namespace
