// The built service program killed (SIGKILL, as a power cut ends it) at each
// step of a result's life, and at random moments over a dozen results: the
// next start leaves every result taken once, on its own exercise, the other
// exercises of the visit free and the visit open until they are done. The
// gym server shows an exercise done from the moment it got its result, as
// the real one does, so that a start that judged a result afresh would put
// it on the next exercise.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/kept_results/KeptRecord.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/GymDay.h"
#include "tests/service/endtoend/ServiceChildTest.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using machine::MachineLine;

constexpr const char* kPassword = "cut-Secret-pw";
const machine::BikeExchange& kAnna = machine::kAnnaProtocol2;

std::string ExerciseTarget(int id) { return "mach-api/visits_activities/" + std::to_string(id) + "/"; }

// The exercise a PUT goes to, or 0 when it goes elsewhere.
int ExerciseOf(const std::string& target) {
    const std::string prefix = "mach-api/visits_activities/";
    if (target.rfind(prefix, 0) != 0) {
        return 0;
    }
    return std::atoi(target.c_str() + prefix.size());
}

// A kept record's upload goes to this exercise (its path is kept as the
// exercise's part of the target).
bool GoesTo(const UploadStep& step, int exercise) { return step.ActivityPath == std::to_string(exercise) + "/"; }

// A frame as kept and as sent on the line, with or without its CR.
bool SameFrame(std::string kept, std::string sent) {
    for (std::string* frame : {&kept, &sent}) {
        if (!frame->empty() && frame->back() == '\r') {
            frame->pop_back();
        }
    }
    return !kept.empty() && kept == sent;
}

using gymday::AveragePulseOf;

// The machine's end of the line, looked at every millisecond: a kill placed
// right after the acknowledgement falls there, not a poll later.
const machine::Waiter kPromptly = machine::Polling(std::chrono::milliseconds(1));

// The gym server with her visits: a member whose last visit holds two
// exercises at bikes, each shown done ("F") from the moment the server got
// a result of it; and a kill of the program placed as a request arrives.
class PowerCut : public ServiceRunTest {
protected:
    PowerCut() : ServiceRunTest(kPassword) {}

    void SetUp() override {
        ServiceRunTest::SetUp();
        server_.SetAnswer("GET", gym::UserTarget(her_), {200, "[" + gym::MemberObject(her_) + "]"});
        server_.SetAnswer("GET", gym::TrainingsTarget(her_), {200, gym::TrainingsAnswer()});
        server_.OnRequest([this](const RecordedRequest& request) { Arrived(request); });
    }

    void TearDown() override {
        if (child_ && !reaped_) {
            Kill();
        }
        // The hook uses this fixture: no request is handled past it.
        server_.Stop();
    }

    // Her last visit from now on, its exercises all still to do; every PUT
    // of them is taken.
    void SheVisits(int visitId, std::vector<int> exercises) {
        std::scoped_lock lock(mutex_);
        her_.VisitId = visitId;
        exercises_ = std::move(exercises);
        for (const int id : exercises_) {
            server_.SetAnswer("PUT", ExerciseTarget(id), {200, R"({"id":)" + std::to_string(id) + "}"});
        }
        server_.SetAnswer("PUT", gym::VisitTarget(her_), {200, R"({"id":)" + std::to_string(visitId) + "}"});
        ShowLastVisit();
    }

    // Under mutex_.
    void ShowLastVisit() {
        nlohmann::json visit = nlohmann::json::parse(gym::VisitWithBikeExercises(her_, exercises_));
        for (auto& activity : visit["activities"]) {
            if (done_.count(activity["id"].get<int>()) != 0) {
                activity["status"] = "F";
            }
        }
        server_.SetAnswer("GET", gym::LastVisitTarget(her_), CannedAnswer(200, "[" + visit.dump() + "]").After(visitDelay_));
    }

    // The server's thread, as each request arrives (recorded, not yet
    // answered).
    void Arrived(const RecordedRequest& request) {
        std::scoped_lock lock(mutex_);
        if (request.Method == "PUT") {
            putRuns_[request.Target].push_back(run_);
        }
        if (const int exercise = ExerciseOf(request.Target); request.Method == "PUT" && exercise != 0) {
            done_.insert(exercise);
            ShowLastVisit();
        }
        if (cutPid_ > 0 && request.Method == cutMethod_ && request.Target == cutTarget_) {
            cutArrived_ = std::chrono::steady_clock::now();
            if (cutAtArrival_) {
                ::kill(cutPid_, SIGKILL);
            }
            cutPid_ = 0;
        }
    }

    // The next request of this method and target that arrives: the program
    // is killed as it arrives (`atArrival`, before the server answers it),
    // or WaitForCutRequest says when it came.
    void CutAtRequest(const std::string& method, const std::string& target, bool atArrival) {
        std::scoped_lock lock(mutex_);
        cutMethod_ = method;
        cutTarget_ = target;
        cutAtArrival_ = atArrival;
        cutArrived_.reset();
        cutPid_ = child_->Pid();
    }

    std::optional<std::chrono::steady_clock::time_point> WaitForCutRequest() {
        std::optional<std::chrono::steady_clock::time_point> arrived;
        WaitUntil([&] {
            std::scoped_lock lock(mutex_);
            arrived = cutArrived_;
            return arrived.has_value();
        });
        return arrived;
    }

    void StartAgain() {
        {
            std::scoped_lock lock(mutex_);
            ++run_;
        }
        reaped_ = false;
        Start();
    }

    // The runs of the program in which the server got a PUT of this target
    // (one entry a PUT).
    std::vector<int> RunsOfPuts(const std::string& target) {
        std::scoped_lock lock(mutex_);
        return putRuns_[target];
    }

    void Stop() {
        ServiceRunTest::Stop();
        reaped_ = true;
    }

    // SIGKILL, and the program's end.
    void Kill() {
        {
            std::scoped_lock lock(mutex_);
            cutPid_ = 0;
        }
        child_->Signal(SIGKILL);
        Reap();
    }

    // The program ended (killed from the server's thread, or here).
    void Reap() {
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status)) << "no end after SIGKILL";
        reaped_ = true;
        EXPECT_FALSE(status.exited) << "ended by itself before its kill: " << child_->Err();
    }

    // A record in the folder of the result sent as `frame`: the frame as
    // acknowledged, or its upload to exercise `exercise`.
    bool HasRecordOf(const std::string& frame, int exercise) const {
        const std::vector<UploadStep> steps = KeptSteps();
        return std::any_of(steps.begin(), steps.end(), [&](const UploadStep& step) {
            return SameFrame(step.ResultFrame, frame) || GoesTo(step, exercise);
        });
    }

    std::vector<std::string> PutsTo(int exercise) const {
        return gym::BodiesOf(server_, "PUT", ExerciseTarget(exercise));
    }

    gym::Member her_;
    std::mutex mutex_;
    std::vector<int> exercises_;  // of her last visit
    std::set<int> done_;          // exercises the server got a result of
    std::chrono::milliseconds visitDelay_{0};  // before her last visit is answered
    int run_ = 0;                                // of the program, from 1 (StartAgain)
    std::map<std::string, std::vector<int>> putRuns_;
    pid_t cutPid_ = 0;            // armed while above 0
    std::string cutMethod_;
    std::string cutTarget_;
    bool cutAtArrival_ = false;
    std::optional<std::chrono::steady_clock::time_point> cutArrived_;
    bool reaped_ = false;
};

// How the program knows whose result it is.
enum class Known {
    HerLoginHere,     // she logged in at this bike in this run
    ItsLookup,        // the program was started while she rode: the server names her
    HerLoginSettles,  // its lookup failed; her login at the other bike of the line names her
};

// Where the kill falls.
enum class Cut {
    Acknowledged,    // the acknowledgement on the line, its result's record on disk
    UploadWritten,   // a record names her exercise
    ServerGets,      // the request arrives at the server, before its answer
    ServerAnswered,  // a millisecond after the server got it, its answer sent at once
    WhileAnswered,   // the request waits for its slow answer, her frame's record on disk
    Taken,           // the server got her result and its record went
};

// What the folder holds right after the kill; unchecked where the step's
// moment is not the test's to fix.
enum class Left { Unchecked, Frame, Upload, Nothing };

struct LifeStep {
    const char* Name;
    Known How;
    Cut When;
    // The request the kill is placed at (ServerGets, ServerAnswered,
    // WhileAnswered): "user", "visit" (her last visit) or "result".
    const char* Request;
    Left AtKill;
    // The PUTs of her result the server ends with; 0 for one or two (the
    // kill may fall before or after the server got it).
    std::size_t Puts;
};

void PrintTo(const LifeStep& step, std::ostream* out) { *out << step.Name; }

class PowerCutAtAStep : public PowerCut, public testing::WithParamInterface<LifeStep> {};

// Her visit holds two rides at bikes (6001, 6003); her result is the first
// one's. Killed at the step, then started again: her result is taken once
// (the same PUT may come twice), on her first ride only; her second ride
// gets nothing, and her visit stays open for it.
TEST_P(PowerCutAtAStep, LeavesHerResultTakenOnceOnItsOwnExercise) {
    const LifeStep& step = GetParam();
    constexpr int kFirstRide = 6001;
    constexpr int kSecondRide = 6003;
    SheVisits(5001, {kFirstRide, kSecondRide});
    const std::map<std::string, std::pair<std::string, std::string>> requests{
        {"user", {"GET", gym::UserTarget(her_)}},
        {"visit", {"GET", gym::LastVisitTarget(her_)}},
        {"result", {"PUT", ExerciseTarget(kFirstRide)}},
    };
    const std::string herMember = "[" + gym::MemberObject(her_) + "]";
    if (step.How == Known::HerLoginSettles) {
        server_.SetAnswer("GET", gym::UserTarget(her_), {503, R"({"detail":"down"})"});
    }
    // A slow answer, for a kill while it is awaited.
    constexpr std::chrono::milliseconds kSlow{500};
    if (step.When == Cut::WhileAnswered && std::string(step.Request) == "user") {
        server_.SetAnswer("GET", gym::UserTarget(her_), CannedAnswer(200, herMember).After(kSlow));
    }
    if (step.When == Cut::WhileAnswered && std::string(step.Request) == "visit") {
        std::scoped_lock lock(mutex_);
        visitDelay_ = kSlow;
        ShowLastVisit();
    }

    PseudoTerminal pty;
    MachineLine line(pty, kPromptly);
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    StartAgain();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); })) << child_->Err();
    if (step.How == Known::HerLoginHere) {
        ASSERT_TRUE(line.Send(kAnna.Login));
        ASSERT_TRUE(line.WaitForLine(kAnna.Reply, Deadline)) << child_->Err();
    }
    if (step.Request != nullptr && step.How != Known::HerLoginSettles) {
        const auto& [method, target] = requests.at(step.Request);
        CutAtRequest(method, target, step.When == Cut::ServerGets);
    }
    line.Clear();
    ASSERT_TRUE(line.Send(kAnna.Result));
    ASSERT_TRUE(line.WaitForLine(kAnna.Ack, Deadline)) << child_->Err();

    if (step.How == Known::HerLoginSettles) {
        ASSERT_TRUE(WaitUntil([&] { return child_->Err().find("its member could not be looked up") != std::string::npos; }))
            << child_->Err();
        // Her login's answer prompts the waiting lookup at once: that one
        // is slow, so that her login names her.
        server_.SetAnswers("GET", gym::UserTarget(her_),
                           {{200, herMember}, CannedAnswer(200, herMember).After(std::chrono::seconds(3))});
        const auto& [method, target] = requests.at(step.Request);
        CutAtRequest(method, target, step.When == Cut::ServerGets);
        std::string atTheOtherBike = kAnna.Login;
        atTheOtherBike.replace(1, 2, "02");
        ASSERT_TRUE(line.Send(atTheOtherBike));
    }

    switch (step.When) {
        case Cut::Acknowledged:
            ASSERT_TRUE(WaitUntil([&] { return HasRecordOf(kAnna.Result, kFirstRide) || !PutsTo(kFirstRide).empty(); },
                                  Deadline))
                << child_->Err();
            Kill();
            break;
        case Cut::UploadWritten:
            ASSERT_TRUE(WaitUntil([&] {
                const std::vector<UploadStep> steps = KeptSteps();
                return !PutsTo(kFirstRide).empty() ||
                       std::any_of(steps.begin(), steps.end(), [&](const UploadStep& kept) {
                           return GoesTo(kept, kFirstRide);
                       });
            })) << child_->Err();
            Kill();
            break;
        case Cut::ServerGets:
            ASSERT_TRUE(WaitForCutRequest()) << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
            Reap();
            break;
        case Cut::ServerAnswered: {
            const auto arrived = WaitForCutRequest();
            ASSERT_TRUE(arrived) << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
            std::this_thread::sleep_until(*arrived + std::chrono::milliseconds(1));
            Kill();
            break;
        }
        case Cut::WhileAnswered:
            ASSERT_TRUE(WaitForCutRequest()) << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
            ASSERT_TRUE(WaitUntil([&] { return HasRecordOf(kAnna.Result, kFirstRide); })) << child_->Err();
            Kill();
            break;
        case Cut::Taken:
            ASSERT_TRUE(WaitUntil([&] { return !PutsTo(kFirstRide).empty() && KeptSteps().empty(); })) << child_->Err();
            Kill();
            break;
    }

    const std::vector<UploadStep> left = KeptSteps();
    switch (step.AtKill) {
        case Left::Unchecked:
            break;
        case Left::Frame:
            ASSERT_EQ(left.size(), 1u);
            EXPECT_TRUE(SameFrame(left[0].ResultFrame, kAnna.Result)) << left[0].ResultFrame;
            break;
        case Left::Upload:
            ASSERT_EQ(left.size(), 1u) << "the request the server got is not on disk";
            EXPECT_TRUE(GoesTo(left[0], kFirstRide)) << left[0].ActivityPath;
            break;
        case Left::Nothing:
            EXPECT_TRUE(left.empty());
            break;
    }

    // The next start, the server answering at once.
    server_.SetAnswer("GET", gym::UserTarget(her_), {200, herMember});
    {
        std::scoped_lock lock(mutex_);
        visitDelay_ = std::chrono::milliseconds(0);
        ShowLastVisit();
    }
    StartAgain();
    ASSERT_TRUE(WaitUntil([&] { return !PutsTo(kFirstRide).empty() && KeptCount() == 0; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    WaitForEventsToSettle();

    const std::vector<std::string> puts = PutsTo(kFirstRide);
    if (step.Puts == 0) {
        EXPECT_LE(puts.size(), 2u);
    } else {
        EXPECT_EQ(puts.size(), step.Puts);
    }
    for (const std::string& body : puts) {
        EXPECT_EQ(AveragePulseOf(body), 120) << body;
    }
    for (const auto& [method, target] : gym::LinkRequests(server_)) {
        EXPECT_FALSE(method == "PUT" && target != ExerciseTarget(kFirstRide))
            << target << ": her second ride and her visit stay open\n"
            << ::testing::PrintToString(gym::LinkRequests(server_));
    }
    EXPECT_EQ(KeptCount(".tmp"), 0u);
    EXPECT_EQ(KeptCount(".damaged"), 0u);
    Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PowerCutAtAStep,
    testing::Values(
        LifeStep{"Acknowledged", Known::HerLoginHere, Cut::Acknowledged, nullptr, Left::Unchecked, 0},
        LifeStep{"ItsUploadWritten", Known::HerLoginHere, Cut::UploadWritten, nullptr, Left::Unchecked, 0},
        LifeStep{"AsTheServerGetsIt", Known::HerLoginHere, Cut::ServerGets, "result", Left::Upload, 2},
        LifeStep{"JustAfterTheServerAnswered", Known::HerLoginHere, Cut::ServerAnswered, "result", Left::Unchecked, 0},
        LifeStep{"AfterItWasTaken", Known::HerLoginHere, Cut::Taken, nullptr, Left::Nothing, 1},
        LifeStep{"WhileItsLookupWaits", Known::ItsLookup, Cut::WhileAnswered, "user", Left::Frame, 1},
        LifeStep{"AsItsLookupSettles", Known::ItsLookup, Cut::ServerAnswered, "visit", Left::Unchecked, 0},
        LifeStep{"AsTheServerGetsTheLookedUpResult", Known::ItsLookup, Cut::ServerGets, "result", Left::Upload, 2},
        LifeStep{"AfterTheLookedUpResultWasTaken", Known::ItsLookup, Cut::Taken, nullptr, Left::Nothing, 1},
        LifeStep{"WhileHerLoginsAnswersCome", Known::HerLoginSettles, Cut::WhileAnswered, "visit", Left::Frame, 1},
        LifeStep{"AsHerLoginSettlesIt", Known::HerLoginSettles, Cut::ServerAnswered, "visit", Left::Unchecked, 0},
        LifeStep{"AsTheServerGetsTheResultHerLoginSettled", Known::HerLoginSettles, Cut::ServerGets, "result",
                 Left::Upload, 2}),
    [](const testing::TestParamInfo<LifeStep>& info) { return std::string(info.param.Name); });

// Twelve results of hers, each of a ride of its own: six visits one after
// the other, each of two rides at bikes. The first ride's result comes after
// her login in that run, the second's with no link listing her (the program
// was started again while she rode: the server names her), while the first
// may still be on disk. Each run is killed at a random moment 0-10 ms after
// the acknowledgement, or as the server gets the result, then started
// again; the server answers at once. In the end each result was taken on its
// own ride (sent again only by a later run), no ride got another's result,
// each visit was closed only after both its rides, and nothing is left.
TEST_F(PowerCut, KillsAtRandomMomentsLeaveEachOfADozenResultsOnItsOwnExercise) {
    constexpr int kVisits = 6;
    constexpr int kResults = 2 * kVisits;
    const char* replay = std::getenv("KELVO_KILL_SEED");
    const unsigned seed =
        replay != nullptr ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KELVO_KILL_SEED=<seed> replays the kills' moments)");
    std::mt19937 random(seed);
    const auto visitOf = [](int visit) { return 5101 + visit; };
    const auto rideOf = [](int result) { return 6101 + result; };  // visit k: the rides of results 2k and 2k+1
    const auto pulseOf = [](int result) { return 100 + result; };
    const auto visitTarget = [&](int visit) {
        gym::Member member = her_;
        member.VisitId = visitOf(visit);
        return gym::VisitTarget(member);
    };

    PseudoTerminal pty;
    MachineLine line(pty, kPromptly);
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    for (int result = 0; result < kResults; ++result) {
        SCOPED_TRACE("result " + std::to_string(result));
        const int visit = result / 2;
        const bool login = result % 2 == 0;
        line.Clear();
        StartAgain();
        ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
        if (login) {
            if (visit > 0) {
                // She comes back once the visit before is done with.
                ASSERT_TRUE(WaitUntil([&] {
                    return !PutsTo(rideOf(result - 1)).empty() &&
                           !gym::BodiesOf(server_, "PUT", visitTarget(visit - 1)).empty() && KeptCount() == 0;
                })) << ::testing::PrintToString(gym::LinkRequests(server_))
                    << child_->Err();
            }
            SheVisits(visitOf(visit), {rideOf(result), rideOf(result + 1)});
            ASSERT_TRUE(line.Send(kAnna.Login));
            ASSERT_TRUE(line.WaitForLine(kAnna.Reply, Deadline)) << child_->Err();
        }
        const bool atTheServer = random() % 4 == 0;
        const auto offset = std::chrono::microseconds(random() % 10001);
        if (atTheServer) {
            CutAtRequest("PUT", ExerciseTarget(rideOf(result)), true);
        }
        const std::string frame = machine::WithAveragePulse(kAnna.Result, pulseOf(result));
        line.Clear();
        ASSERT_TRUE(line.Send(frame));
        ASSERT_TRUE(line.WaitForLine(kAnna.Ack, Deadline)) << child_->Err();
        const auto acknowledged = std::chrono::steady_clock::now();
        if (atTheServer) {
            ASSERT_TRUE(WaitForCutRequest()) << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
            Reap();
            continue;
        }
        std::this_thread::sleep_until(acknowledged + offset);
        // A kill before its record's write loses the result, as a power cut
        // in that span does (a few milliseconds at most): the kill waits
        // for it.
        ASSERT_TRUE(kPromptly(
            [&] { return HasRecordOf(frame, rideOf(result)) || !PutsTo(rideOf(result)).empty(); }, Deadline))
            << child_->Err();
        Kill();
    }

    StartAgain();
    const auto allTaken = [&] {
        for (int result = 0; result < kResults; ++result) {
            if (PutsTo(rideOf(result)).empty()) {
                return false;
            }
        }
        for (int visit = 0; visit < kVisits; ++visit) {
            if (gym::BodiesOf(server_, "PUT", visitTarget(visit)).empty()) {
                return false;
            }
        }
        return KeptCount() == 0;
    };
    ASSERT_TRUE(WaitUntil(allTaken)) << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    WaitForEventsToSettle();

    std::set<std::string> known;
    for (int result = 0; result < kResults; ++result) {
        SCOPED_TRACE("result " + std::to_string(result));
        known.insert(ExerciseTarget(rideOf(result)));
        for (const std::string& body : PutsTo(rideOf(result))) {
            EXPECT_EQ(AveragePulseOf(body), pulseOf(result)) << "another result on its ride: " << body;
        }
    }
    for (int visit = 0; visit < kVisits; ++visit) {
        known.insert(visitTarget(visit));
    }
    // Sent again only by a later run: its run was killed before the
    // program heard that the server took it.
    for (const std::string& target : known) {
        const std::vector<int> runs = RunsOfPuts(target);
        EXPECT_EQ(std::set<int>(runs.begin(), runs.end()).size(), runs.size())
            << target << " sent twice in a run: " << ::testing::PrintToString(runs);
    }
    const std::vector<std::pair<std::string, std::string>> requests = gym::LinkRequests(server_);
    const auto firstAt = [&](const std::string& target) {
        return std::find(requests.begin(), requests.end(), std::make_pair(std::string("PUT"), target)) -
               requests.begin();
    };
    for (std::size_t at = 0; at < requests.size(); ++at) {
        const auto& [method, target] = requests[at];
        if (method != "PUT") {
            continue;
        }
        EXPECT_EQ(known.count(target), 1u) << target << " got a PUT\n" << ::testing::PrintToString(requests);
        for (int visit = 0; visit < kVisits; ++visit) {
            if (target == visitTarget(visit)) {
                EXPECT_GT(static_cast<std::ptrdiff_t>(at), firstAt(ExerciseTarget(rideOf(2 * visit))))
                    << "visit closed before its first ride was taken\n" << ::testing::PrintToString(requests);
                EXPECT_GT(static_cast<std::ptrdiff_t>(at), firstAt(ExerciseTarget(rideOf(2 * visit + 1))))
                    << "visit closed before its second ride was taken\n" << ::testing::PrintToString(requests);
            }
        }
    }
    EXPECT_EQ(KeptCount(".tmp"), 0u);
    EXPECT_EQ(KeptCount(".damaged"), 0u);
    Stop();
}

}  // namespace
