// A gym's worst day, through the built service: after a day's outage, many
// results of many visits on ports that are gone wait in the settings folder's
// Kept results (some of them older and newer results of one exercise, some
// stamped ahead of the clock, some with only their visit's close left), more
// machines than the links made for them, and the server refuses each of them
// once in another way before it takes it. Whatever the order they are taken
// in, the server ends with the newest result of every exercise and gets each
// visit's close after all of that visit's exercises.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/service/endtoend/ServiceChildTest.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using namespace std::chrono_literals;

constexpr const char* kPassword = "attack-Secret-pw";

// How the server answers each exercise's first try; then it takes it.
const std::vector<CannedAnswer> kFirstRefusals{
    CannedAnswer(503, R"({"detail":"down"})"),
    CannedAnswer(401, R"({"detail":"Invalid username/password."})"),
    CannedAnswer(404, R"({"detail":"Not found."})"),
    CannedAnswer(500, R"({"detail":"server error"})"),
    CannedAnswer(200, R"({})"),
};

struct Exercise {
    int Activity = 0;
    // Its results, oldest first (by the order the program will read).
    std::vector<std::string> Bodies;
    // The newest had its activity taken before the outage: only its
    // visit's close was left.
    bool NewestTakenBefore = false;
};

struct Visit {
    int Id = 0;
    std::vector<Exercise> Exercises;
};

class GymAfterAnOutage : public ServiceRunTest, public testing::WithParamInterface<unsigned> {
protected:
    GymAfterAnOutage() : ServiceRunTest(kPassword) {}

    // Plants the records the outage left (see the top of the file) and
    // sets the server's answers; returns the visits they belong to.
    std::vector<Visit> PlantOutage(unsigned seed) {
        std::mt19937 random(seed);

        constexpr int kVisits = 14;
        constexpr int kPorts = 20;  // absent now; more than the links made for taken-over results
        fs::create_directories(KeptFolder());
        fs::permissions(KeptFolder(), fs::perms::owner_all, fs::perm_options::replace);

        struct Planted {
            UploadStep Step;
            bool Ahead = false;
        };
        std::vector<Planted> planted;
        std::vector<Visit> visits;
        for (int v = 0; v < kVisits; ++v) {
            Visit visit;
            visit.Id = 700 + v;
            const int exercises = 2 + static_cast<int>(random() % 2);
            // Results of the visit in the order they were acknowledged.
            std::vector<std::pair<int, int>> results;  // exercise, generation
            for (int e = 0; e < exercises; ++e) {
                Exercise exercise;
                exercise.Activity = 20000 + visit.Id * 10 + e;
                const int generations = 1 + static_cast<int>(random() % 2);
                for (int g = 0; g < generations; ++g) {
                    exercise.Bodies.push_back(R"({"visit":)" + std::to_string(visit.Id) + R"(,"status":"F","gen":)" +
                                              std::to_string(g) + "}");
                    results.emplace_back(e, g);
                }
                visit.Exercises.push_back(std::move(exercise));
            }
            // Acknowledged in a shuffled order, each exercise's generations in
            // their own order.
            std::shuffle(results.begin(), results.end(), random);
            std::map<int, int> next;
            for (auto& [e, g] : results) {
                g = next[e]++;
            }
            for (std::size_t at = 0; at < results.size(); ++at) {
                const auto [e, g] = results[at];
                Exercise& exercise = visit.Exercises[static_cast<std::size_t>(e)];
                UploadStep step = EndedProgramsStep(exercise.Activity, visit.Id, exercise.Bodies[static_cast<std::size_t>(g)]);
                const int port = static_cast<int>(random() % kPorts);
                step.Port = "ttyUSB" + std::to_string(10 + port);
                char machine[8];
                std::snprintf(machine, sizeof machine, "01%02X", port + 1);
                step.Machine = machine;
                const bool last = at + 1 == results.size();
                const bool newest = g + 1 == static_cast<int>(exercise.Bodies.size());
                if (last) {
                    // The acknowledgement that found all exercises done.
                    step.VisitFollows = true;
                    step.VisitPath = std::to_string(visit.Id) + "/";
                    step.VisitBody = R"({"status":"C"})";
                    if (newest && random() % 3 == 0) {
                        step.ActivityTaken = true;
                        exercise.NewestTakenBefore = true;
                    }
                }
                planted.push_back(Planted{std::move(step), newest && random() % 4 == 0});
            }
            visits.push_back(std::move(visit));
        }
        // Stamped ahead of the clock (a clock that was ahead, then stepped
        // back): still the newest of their exercise.
        std::uint64_t ahead = static_cast<std::uint64_t>(WallClockMs() + std::chrono::milliseconds(2h).count()) * 1000;
        for (std::size_t at = 0; at < planted.size(); ++at) {
            Planted& result = planted[at];
            if (result.Ahead) {
                result.Step.AcknowledgedAtMs = static_cast<std::int64_t>(ahead / 1000);
                result.Step.Order = ahead;
                ahead += 1000;
            }
            WriteFile(KeptFolder() / ("4242-ended-" + std::to_string(at) + ".result"), EncodeUploadRecord(result.Step));
        }
        for (const Visit& visit : visits) {
            for (const Exercise& exercise : visit.Exercises) {
                server_.SetAnswers("PUT", "mach-api/visits_activities/" + std::to_string(exercise.Activity) + "/",
                                   {kFirstRefusals[random() % kFirstRefusals.size()], CannedAnswer(200, "{}")});
            }
            server_.SetAnswers("PUT", "mach-api/visits/" + std::to_string(visit.Id) + "/",
                               {kFirstRefusals[random() % kFirstRefusals.size()], CannedAnswer(200, "{}")});
        }
        return visits;
    }

    // The server ends with the newest result of each exercise and got each
    // visit's close after all of that visit's exercises.
    void ExpectServerEndsRight(const std::vector<Visit>& visits) {
        const std::vector<RecordedRequest> requests = server_.Requests();
        const auto indexesOf = [&](const std::string& target) {
            std::vector<std::size_t> at;
            for (std::size_t i = 0; i < requests.size(); ++i) {
                if (requests[i].Method == "PUT" && requests[i].Target == target) {
                    at.push_back(i);
                }
            }
            return at;
        };
        for (const Visit& visit : visits) {
            const std::vector<std::size_t> closes = indexesOf("mach-api/visits/" + std::to_string(visit.Id) + "/");
            ASSERT_FALSE(closes.empty()) << "visit " << visit.Id << " never closed\n" << Seen();
            for (const Exercise& exercise : visit.Exercises) {
                const std::string target = "mach-api/visits_activities/" + std::to_string(exercise.Activity) + "/";
                const std::vector<std::size_t> puts = indexesOf(target);
                if (exercise.NewestTakenBefore) {
                    EXPECT_TRUE(puts.empty()) << target << " was taken before the outage\n" << Seen();
                    continue;
                }
                if (puts.empty()) {
                    ADD_FAILURE() << target << " never sent\n" << Seen();
                    continue;
                }
                EXPECT_EQ(requests[puts.back()].Body, exercise.Bodies.back())
                    << target << " does not end with its newest result\n" << Seen();
                EXPECT_LT(puts.back(), closes.front())
                    << "visit " << visit.Id << " closed before its exercise " << exercise.Activity << "\n" << Seen();
            }
        }
    }

    std::string Seen() const {
        return testing::PrintToString(gym::LinkRequests(server_)) + "\n" + child_->Err() +
               (other_ ? "\nthe other program:\n" + other_->Err() : std::string());
    }

    // A second program on the same settings folder.
    std::unique_ptr<ChildProcess> other_;
};

TEST_P(GymAfterAnOutage, EveryExerciseEndsWithItsNewestResultAndEachVisitIsClosedAfterItsExercises) {
    const std::vector<Visit> visits = PlantOutage(GetParam());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; }, 200s)) << Seen();
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectServerEndsRight(visits);
}

// Two programs start side by side on the settings folder the outage left:
// each takes over some of the records. Results of one exercise or one visit
// taken over by different programs keep their order all the same.
//
// Disabled: it fails whenever the two programs' first looks at the folder
// overlap (always under the sanitizers, seldom in the normal build). Each
// program claims records one by one, so the results of one exercise or one
// visit can be split between them, and each program orders only its own:
// an older result is sent over a newer one, and a visit is closed before an
// exercise the other program holds. To be enabled with the mend.
TEST_P(GymAfterAnOutage, DISABLED_TwoProgramsSideBySideLeaveEachExerciseWithItsNewestResultAndCloseVisitsLast) {
    const std::vector<Visit> visits = PlantOutage(GetParam());
    fs::create_directories(Root() / "out2");
    other_ = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out2");
    ASSERT_TRUE(other_->Started());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; }, 200s)) << Seen();
    other_->Signal(SIGTERM);
    ExitStatus status;
    EXPECT_TRUE(other_->WaitForExit(status));
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectServerEndsRight(visits);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GymAfterAnOutage, testing::Values(1u, 2u, 3u));

}  // namespace

namespace {

// Program A took over an older result of the member's exercise, which the
// server refuses for now; a program that ended after it (its lock held by
// the test until then) left the newer one, which program B, started then,
// takes over and the server takes. When A's older result is tried again it
// is not sent over the newer one.
//
// Disabled: it fails today. A program looks at the newest results taken
// through other programs (taken-last.json) only when it takes records over,
// never before it sends one it holds, so A sends its older result over the
// newer one and the server ends with the older. To be enabled with the
// mend.
class TwoProgramsOneExercise : public ServiceChildTest {
protected:
    TwoProgramsOneExercise() : ServiceChildTest(kPassword) {}

    std::unique_ptr<ChildProcess> Program(const char* out) {
        fs::create_directories(Root() / out);
        auto program = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / out);
        EXPECT_TRUE(program->Started());
        return program;
    }
    static void StopProgram(ChildProcess& program) {
        program.Signal(SIGTERM);
        ExitStatus status;
        EXPECT_TRUE(program.WaitForExit(status));
    }
};

TEST_F(TwoProgramsOneExercise, DISABLED_AnOlderResultOneProgramHoldsIsNotSentOverTheNewerOneAnotherProgramSent) {
    const gym::Member member;
    gym::ServeResultUpload(server_, member);
    fs::create_directories(KeptFolder());
    fs::permissions(KeptFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const UploadStep older = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","gen":0})");
    const UploadStep newer = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","gen":1})");
    WriteFile(KeptFolder() / "4242-ended-1.result", EncodeUploadRecord(older));
    WriteFile(KeptFolder() / "4243-later-1.result", EncodeUploadRecord(newer));
    const int laterLock =
        ::open((KeptFolder() / "4243-later.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    ASSERT_GE(laterLock, 0);
    ASSERT_EQ(::flock(laterLock, LOCK_EX), 0);
    const std::string target = gym::ActivityTarget(member);
    server_.SetAnswer("PUT", target, CannedAnswer(503, R"({"detail":"down"})"));

    std::unique_ptr<ChildProcess> a = Program("outA");
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", target).empty(); })) << a->Err();
    ASSERT_EQ(KeptCount(), 2u) << a->Err();

    // The later program ends; B starts and takes its record over.
    server_.SetAnswer("PUT", target, CannedAnswer(200, "{}"));
    ::close(laterLock);
    std::unique_ptr<ChildProcess> b = Program("outB");
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; }, 60s)) << a->Err() << "\nB:\n" << b->Err();
    StopProgram(*a);
    StopProgram(*b);
    const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", target);
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), newer.ActivityBody)
        << testing::PrintToString(bodies) << "\nA:\n" << a->Err() << "\nB:\n" << b->Err();
}

}  // namespace
