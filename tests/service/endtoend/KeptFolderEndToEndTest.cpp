// The folder of kept results as the built service meets it: installed with
// its settings file beside it in a folder that is read-only under its unit
// (a mount namespace binds it read-only here), and a folder it cannot use,
// where the idle service must stay idle.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/kept_results/KeptLocks.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/kept_results/TakenLast.h"
#include "engine/settings_model/Settings.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using machine::MachineLine;

constexpr const char* kPassword = "kept-Secret-pw";

class KeptFolderEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"trace", "docs", "out", "program"}) {
            fs::create_directories(Root() / folder);
        }
        env_ = ServiceEnvironment(Root(), tree_.DevRoot(), tree_.SysfsRoot(), notify_.Address());
        env_["PATH"] += ":/usr/sbin:/sbin";
        gym::ServeStartup(server_);
    }

    const fs::path& Root() const { return temp_.Path(); }
    fs::path SettingsFolder() const { return Root() / "docs" / kSettingsCompanyFolder / kSettingsProductFolder; }
    fs::path ProgramFolder() const { return Root() / "program"; }
    // The server is set up and takes the member's results; the settings
    // folder holds its folder of kept results, as a program leaves it.
    fs::path ServedWithKeptFolder(const gym::Member& member) {
        WriteServerSettings(Root() / "docs", server_.Address(), kPassword, LocalHttpsServer::CaFile());
        gym::ServeResultUpload(server_, member);
        const fs::path kept = SettingsFolder() / kKeptResultsFolderName;
        fs::create_directories(kept);
        fs::permissions(kept, fs::perms::owner_all, fs::perm_options::replace);
        return kept;
    }
    static std::size_t RecordsIn(const fs::path& folder) {
        std::size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            count += it->path().extension() == ".result";
        }
        return count;
    }

    // Installed as the README says: the program where it stays, its
    // settings file beside it; the settings folder has none yet.
    void Install() {
        WriteServerSettings(Root() / "template", server_.Address(), kPassword, LocalHttpsServer::CaFile());
        fs::copy_file(SettingsFileIn(Root() / "template"), ProgramFolder() / kSettingsFileName);
        fs::copy_file(ServiceProgram(), ProgramFolder() / ServiceProgram().filename());
    }

    // Installed, with the server set up and taking the member's results.
    void InstallServed(const gym::Member& member) {
        Install();
        WriteServerSettings(Root() / "docs", server_.Address(), kPassword, LocalHttpsServer::CaFile());
        gym::ServeResultUpload(server_, member);
    }

    // A record a start left beside the program's own settings file; the
    // folder it is in.
    fs::path LeftBeside(const UploadStep& step) {
        const fs::path beside = ProgramFolder() / kKeptResultsFolderName;
        fs::create_directories(beside);
        fs::permissions(beside, fs::perms::owner_all, fs::perm_options::replace);
        WriteFile(beside / "4242-ended-1.result", EncodeUploadRecord(step));
        return beside;
    }

    // The program's folder read-only, as under the installed unit; false
    // (with `why_`) when no mount namespace can be had here.
    bool ReadOnlyProgramFolderAvailable() {
        const std::string probe = "unshare -m sh -c 'mount --bind \"" + ProgramFolder().string() + "\" \"" +
                                  ProgramFolder().string() + "\" && mount -o remount,bind,ro \"" +
                                  ProgramFolder().string() + "\"' >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) {
            why_ = "no mount namespace with a read-only bind here (unshare -m and mount need CAP_SYS_ADMIN)";
            return false;
        }
        return true;
    }

    // The installed program, its folder bound read-only in a mount
    // namespace of its own (the shell execs it: its process is the child).
    void StartReadOnly() {
        const std::string folder = ProgramFolder().string();
        const std::string script = "mount --bind \"" + folder + "\" \"" + folder + "\" && mount -o remount,bind,ro \"" +
                                   folder + "\" && exec \"" + (ProgramFolder() / ServiceProgram().filename()).string() +
                                   "\"";
        child_ = std::make_unique<ChildProcess>("/usr/bin/unshare", std::vector<std::string>{"-m", "sh", "-c", script},
                                                env_, Root() / "out");
        ASSERT_TRUE(child_->Started());
        ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    }

    void Start() {
        child_ = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out");
        ASSERT_TRUE(child_->Started());
        ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    }

    // The member logs in at the bike on `line` and its result is acknowledged.
    void AnExercise(MachineLine& line) {
        const machine::BikeExchange& anna = machine::kAnnaProtocol2;
        ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
        ASSERT_TRUE(line.Send(anna.Login));
        ASSERT_TRUE(line.WaitForLine(anna.Reply, Deadline)) << child_->Err();
        ASSERT_TRUE(line.Send(anna.Result));
        ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline)) << child_->Err();
    }

    // The kept result in `kept`, then the program started with the bike on
    // `pty`, until the server got the kept result's first try.
    void StartWithKeptResultTried(const fs::path& kept, const UploadStep& step, PseudoTerminal& pty) {
        WriteFile(kept / "4242-ended-1.result", EncodeUploadRecord(step));
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
        ASSERT_NO_FATAL_FAILURE(Start());
        const std::string target = "mach-api/visits_activities/" + step.ActivityPath;
        ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", target).empty(); })) << Seen();
    }

    // What the server got, for failure messages.
    std::string Seen() const { return testing::PrintToString(gym::LinkRequests(server_)) + "\n" + child_->Err(); }

    void Stop() {
        child_->Signal(SIGTERM);
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
        EXPECT_TRUE(status.exited && status.code == 0) << child_->Err();
    }

    TempFolder temp_;
    NotifySocket notify_{temp_.Path()};
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<ChildProcess> child_;
    std::string why_;
};

// The first start after the install refuses nothing: a result the server
// refused is kept in the settings folder, where the next start looks.
TEST_F(KeptFolderEndToEnd, TheFirstStartAfterAnInstallKeepsAResultTheNextStartSends) {
    if (!ReadOnlyProgramFolderAvailable()) {
        GTEST_SKIP() << why_;
    }
    Install();
    const gym::Member member;
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    server_.SetAnswer("PUT", gym::ActivityTarget(member), CannedAnswer(503, R"({"detail":"down"})"));
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    ASSERT_NO_FATAL_FAILURE(StartReadOnly());
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(anna.Login));
    ASSERT_TRUE(line.WaitForLine(anna.Reply, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline));
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(SettingsFolder() / kKeptResultsFolderName) == 1; }))
        << child_->Err();
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_NE(child_->Err().find("kept on disk for the next start"), std::string::npos) << child_->Err();
    EXPECT_TRUE(fs::exists(SettingsFolder() / kSettingsFileName));

    // The server is back, the machine gone.
    tree_.Unplug("ttyUSB0");
    gym::ServeResultUpload(server_, member);
    server_.ClearRequests();
    ASSERT_NO_FATAL_FAILURE(StartReadOnly());
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
        << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(SettingsFolder() / kKeptResultsFolderName) == 0; }))
        << child_->Err();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(Stop());
}

// A start before the settings file was copied left a result beside the
// program's own file; later starts read the copy. The result is sent, once,
// though the program's folder is read-only and its record stays there.
TEST_F(KeptFolderEndToEnd, AResultLeftBesideTheProgramsOwnSettingsIsSentOnce) {
    if (!ReadOnlyProgramFolderAvailable()) {
        GTEST_SKIP() << why_;
    }
    const gym::Member member;
    InstallServed(member);
    const UploadStep step =
        EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","left":"beside"})");
    const fs::path beside = LeftBeside(step);

    for (int start = 0; start < 2; ++start) {
        ASSERT_NO_FATAL_FAILURE(StartReadOnly());
        ASSERT_TRUE(WaitUntil([&] { return child_->Err().find("Service started") != std::string::npos ||
                                           gym::HasEventStartingWith(server_, "Service started"); }))
            << child_->Err();
        ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }))
            << child_->Err();
        ASSERT_TRUE(WaitUntil([&] { return RecordsIn(SettingsFolder() / kKeptResultsFolderName) == 0; }))
            << child_->Err();
        std::this_thread::sleep_for(2s);
        ASSERT_NO_FATAL_FAILURE(Stop());
        EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)),
                  std::vector<std::string>{step.ActivityBody})
            << "start " << start << "\n" << child_->Err();
    }
    EXPECT_TRUE(fs::exists(beside / "4242-ended-1.result")) << "the program's folder was written";
}

// An earlier start left a result with its visit update beside the program's
// own settings, in a folder that stays read-only. The server refuses it
// through the first start and takes it in the second: the activity result
// and the visit update reach the server once, and no later start sends
// either again.
TEST_F(KeptFolderEndToEnd, ARecordBesideAReadOnlyProgramFolderIsSentOnceWhateverTheStarts) {
    if (!ReadOnlyProgramFolderAvailable()) {
        GTEST_SKIP() << why_;
    }
    const gym::Member member;
    InstallServed(member);
    server_.SetAnswer("PUT", gym::ActivityTarget(member), CannedAnswer(503, R"({"detail":"down"})"));
    UploadStep step = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","left":"beside"})");
    step.VisitFollows = true;
    step.VisitPath = std::to_string(member.VisitId) + "/";
    step.VisitBody = R"({"status":"C"})";
    const fs::path beside = LeftBeside(step);
    const fs::path kept = SettingsFolder() / kKeptResultsFolderName;

    // Refused: kept in the settings folder for the next start.
    ASSERT_NO_FATAL_FAILURE(StartReadOnly());
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }))
        << Seen();
    ASSERT_NO_FATAL_FAILURE(Stop());
    ASSERT_EQ(RecordsIn(kept), 1u) << Seen();

    // Taken, once, with its visit update.
    gym::ServeResultUpload(server_, member);
    server_.ClearRequests();
    ASSERT_NO_FATAL_FAILURE(StartReadOnly());
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
        << Seen();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << Seen();
    // A second copy would be sent within the take-over's own pass.
    std::this_thread::sleep_for(2s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)), std::vector<std::string>{step.ActivityBody})
        << Seen();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size(), 1u) << Seen();

    // Nothing at a later start.
    server_.ClearRequests();
    ASSERT_NO_FATAL_FAILURE(StartReadOnly());
    ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); })) << Seen();
    std::this_thread::sleep_for(3s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty()) << Seen();
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).empty()) << Seen();
    EXPECT_TRUE(fs::exists(beside / "4242-ended-1.result")) << "the program's folder was written";
}

// A program whose clock was two hours ahead left a result of the member's
// visit activity, which the server refuses for now; it ended while the
// member exercised here (her login came before it was taken over, so the
// exercise was handed out). The member's result of that visit activity
// acknowledged in this run is the newer one: it is sent, and the server ends
// with it.
TEST_F(KeptFolderEndToEnd, AResultOfThisRunIsNewerThanOneAnEarlierRunStampedAheadOfTheClock) {
    const gym::Member member;
    const fs::path kept = ServedWithKeptFolder(member);
    gym::ServeLogin(server_, member, true);
    server_.SetAnswer("PUT", gym::ActivityTarget(member), CannedAnswer(503, R"({"detail":"down"})"));
    UploadStep ahead = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","avg_hr":99})");
    ahead.AcknowledgedAtMs = WallClockMs() + std::chrono::duration_cast<std::chrono::milliseconds>(2h).count();
    ahead.Order = static_cast<std::uint64_t>(ahead.AcknowledgedAtMs) * 1000;
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(anna.Login));
    ASSERT_TRUE(line.WaitForLine(anna.Reply, Deadline)) << child_->Err();
    // The folder is looked at again now and then: the record is taken over.
    WriteFile(kept / "4242-ended-1.result", EncodeUploadRecord(ahead));
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }))
        << Seen();
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline)) << child_->Err();
    gym::ServeResultUpload(server_, member);
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
        << Seen();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << Seen();
    ASSERT_NO_FATAL_FAILURE(Stop());
    const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
    ASSERT_FALSE(bodies.empty());
    EXPECT_NE(bodies.back(), ahead.ActivityBody) << Seen();
}

// Visit 555 holds exercises 9001 and 9002. An earlier run left 9001's result,
// which the server answers with 500 for now (as a server that stored it and
// failed after: its last visit shows 9001 done already); 9002's result,
// acknowledged now, carries the visit's close. The server gets the close
// after 9001's result.
TEST_F(KeptFolderEndToEnd, AVisitsCloseReachesTheServerAfterAnEarlierExerciseOfTheVisitThatIsRetried) {
    gym::Member member;
    member.VisitId = 555;
    member.VisitActivityId = 9002;
    gym::Member first = member;
    first.VisitActivityId = 9001;
    const fs::path kept = ServedWithKeptFolder(member);
    gym::ServeLogin(server_, member, true);
    // The last visit: 9001 done, the bike exercise 9002 still to do.
    const std::string visit = gym::VisitObject(member);
    const std::size_t from = visit.find("\"activities\":[") + std::string("\"activities\":[").size();
    const std::string exercise = visit.substr(from, visit.size() - 2 - from);
    std::string done = exercise;
    done.replace(done.find("\"status\":\"N\""), 12, "\"status\":\"F\"");
    done.replace(done.find("\"id\":9002"), 9, "\"id\":9001");
    server_.SetAnswer("GET", gym::LastVisitTarget(member),
                      {200, "[" + visit.substr(0, from) + done + "," + exercise + "]}]"});
    server_.SetAnswer("PUT", gym::ActivityTarget(first), CannedAnswer(500, R"({"detail":"server error"})"));
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    ASSERT_NO_FATAL_FAILURE(StartWithKeptResultTried(
        kept, EndedProgramsStep(first.VisitActivityId, member.VisitId, R"({"activity":101,"visit":555,"status":"F"})"),
        pty));
    ASSERT_NO_FATAL_FAILURE(AnExercise(line));
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size() == 1; }))
        << Seen();
    // The close goes now, or it says that it waits.
    ASSERT_TRUE(WaitUntil([&] {
        return !gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).empty() ||
               child_->Err().find("its visit update waits") != std::string::npos;
    })) << Seen();
    server_.SetAnswer("PUT", gym::ActivityTarget(first), CannedAnswer(200, R"({"id":9001})"));
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
        << Seen();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << Seen();
    ASSERT_NO_FATAL_FAILURE(Stop());
    const auto requests = gym::LinkRequests(server_);
    const auto put = [](const std::string& target) { return std::make_pair(std::string("PUT"), target); };
    const auto close = std::find(requests.begin(), requests.end(), put(gym::VisitTarget(member)));
    const auto lastOfFirst = std::find(requests.rbegin(), requests.rend(), put(gym::ActivityTarget(first)));
    ASSERT_NE(lastOfFirst, requests.rend());
    EXPECT_LT(std::distance(requests.begin(), lastOfFirst.base() - 1), std::distance(requests.begin(), close))
        << "the visit was closed before its exercise 9001 was taken\n" << Seen();
}

// After an outage: visit 555's last exercise (9002, carrying the close) is
// taken over first, then results of other visits on absent ports, more than
// the links made for taken-over results, whose activity PUTs the server
// answers with 503 for now; then another exercise of visit 555 (9001), which
// finds no link of its own. The close reaches the server after 9001's result.
class OthersBeforeTheExercise : public KeptFolderEndToEnd, public testing::WithParamInterface<int> {};

TEST_P(OthersBeforeTheExercise, AVisitsCloseWaitsForAnExerciseStillWaitingForALink) {
    const int fillerCount = GetParam();
    gym::Member closing;
    closing.VisitId = 555;
    closing.VisitActivityId = 9002;
    gym::Member other = closing;
    other.VisitActivityId = 9001;
    const fs::path kept = ServedWithKeptFolder(closing);
    gym::ServeResultUpload(server_, other);
    UploadStep last = EndedProgramsStep(9002, 555, R"({"visit":555,"status":"F","n":2})");
    last.VisitFollows = true;
    last.VisitPath = "555/";
    last.VisitBody = R"({"status":"C"})";
    WriteFile(kept / "4242-ended-0.result", EncodeUploadRecord(last));
    std::vector<std::string> fillers;
    for (int at = 0; at < fillerCount; ++at) {
        const int activity = 9100 + at;
        const int visit = 600 + at;
        UploadStep step = EndedProgramsStep(activity, visit, R"({"visit":)" + std::to_string(visit) + "}");
        step.Port = "ttyUSB" + std::to_string(10 + at);
        fillers.push_back("mach-api/visits_activities/" + std::to_string(activity) + "/");
        server_.SetAnswer("PUT", fillers.back(), CannedAnswer(503, R"({"detail":"down"})"));
        WriteFile(kept / ("4242-ended-" + std::to_string(at + 1) + ".result"), EncodeUploadRecord(step));
    }
    UploadStep earlier = EndedProgramsStep(9001, 555, R"({"visit":555,"status":"F","n":1})");
    earlier.Port = "ttyUSB30";
    WriteFile(kept / "4242-ended-99.result", EncodeUploadRecord(earlier));

    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] {
        return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(closing)).empty() &&
               !gym::BodiesOf(server_, "PUT", fillers.front()).empty();
    })) << Seen();
    // The outage ends.
    for (const std::string& target : fillers) {
        server_.SetAnswer("PUT", target, CannedAnswer(200, "{}"));
    }
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; }, 60s)) << Seen();
    ASSERT_NO_FATAL_FAILURE(Stop());
    const auto requests = gym::LinkRequests(server_);
    const auto put = [](const std::string& target) { return std::make_pair(std::string("PUT"), target); };
    const auto close = std::find(requests.begin(), requests.end(), put(gym::VisitTarget(closing)));
    const auto exercise = std::find(requests.begin(), requests.end(), put(gym::ActivityTarget(other)));
    ASSERT_NE(close, requests.end()) << Seen();
    ASSERT_NE(exercise, requests.end()) << Seen();
    EXPECT_LT(exercise - requests.begin(), close - requests.begin())
        << "the visit was closed before its exercise 9001 was taken\n" << Seen();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), put(gym::VisitTarget(closing))), 1) << Seen();
}

// As many others as the links made for taken-over results, and one more.
INSTANTIATE_TEST_SUITE_P(Outage, OthersBeforeTheExercise, testing::Values(8, 9));

// The server refuses the account for a while (the password was changed
// there before Settings.ini): the result and its visit's close are kept,
// each line names the settings keys to check, and once the account is
// taken again both reach the server.
TEST_F(KeptFolderEndToEnd, ARefusedAccountKeepsTheResultUntilTheServerTakesIt) {
    const gym::Member member;
    const fs::path kept = ServedWithKeptFolder(member);
    gym::ServeLogin(server_, member, true);
    const CannedAnswer refused(401, R"({"detail":"Invalid username/password."})");
    server_.SetAnswer("PUT", gym::ActivityTarget(member), refused);
    server_.SetAnswer("PUT", gym::VisitTarget(member), refused);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(AnExercise(line));
    const std::string keys = "the account was refused; check AuthUsername and AuthPassword in Settings.ini";
    ASSERT_TRUE(WaitUntil([&] { return child_->Err().find(keys) != std::string::npos; })) << Seen();
    EXPECT_EQ(RecordsIn(kept), 1u) << Seen();

    server_.SetAnswer("PUT", gym::ActivityTarget(member), CannedAnswer(200, R"({"id":7001})"));
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).empty(); }, 60s))
        << Seen();
    EXPECT_EQ(RecordsIn(kept), 1u) << "the close is kept while the account is refused\n" << Seen();
    server_.SetAnswer("PUT", gym::VisitTarget(member), CannedAnswer(200, R"({"id":5001})"));
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; }, 60s)) << Seen();
    ASSERT_NO_FATAL_FAILURE(Stop());
    const auto requests = gym::LinkRequests(server_);
    const auto put = [](const std::string& target) { return std::make_pair(std::string("PUT"), target); };
    EXPECT_EQ(std::count(requests.begin(), requests.end(), put(gym::ActivityTarget(member))), 2) << Seen();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), put(gym::VisitTarget(member))), 2) << Seen();
    EXPECT_EQ(child_->Err().find("dropped"), std::string::npos) << Seen();
}

// Files planted in the folder steer nothing: records whose path would
// forge a request (older than the good one, more than the links that send
// taken-over results), a hard link to a record elsewhere, and a field that
// would clear the terminal. The good record is sent, the others set aside.
TEST_F(KeptFolderEndToEnd, PlantedRecordsSteerNothingAndTheGoodOneIsSent) {
    const gym::Member member;
    const fs::path kept = ServedWithKeptFolder(member);
    UploadStep step;
    step.What = "card 1a2b3c4d\x1b[2J\nFORGED at machine 0101";
    step.ActivityBody = R"({"status":"F","forged":true})";
    step.Machine = "0101";
    step.Port = "ttyUSB0";
    step.AcknowledgedAtMs = WallClockMs();
    constexpr int kForged = 9;
    for (int n = 1; n <= kForged; ++n) {
        step.ActivityPath = std::to_string(member.VisitActivityId) + "/ HTTP/1.1\r\nX-Forged: " + std::to_string(n);
        step.Order = NextUploadOrder();
        WriteFile(kept / ("4242-ended-" + std::to_string(n) + ".result"), EncodeUploadRecord(step));
    }
    step.ActivityPath = std::to_string(member.VisitActivityId) + "/";
    step.Order = NextUploadOrder();
    WriteFile(Root() / "elsewhere.result", EncodeUploadRecord(step));
    fs::create_hard_link(Root() / "elsewhere.result", kept / "4242-ended-20.result");
    step.ActivityBody = R"({"status":"F","good":true})";
    step.Order = NextUploadOrder();
    WriteFile(kept / "4242-ended-30.result", EncodeUploadRecord(step));

    child_ = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out");
    ASSERT_TRUE(child_->Started());
    ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }))
        << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << child_->Err();
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)), std::vector<std::string>{step.ActivityBody});
    std::size_t damaged = 0;
    for (const auto& entry : fs::directory_iterator(kept)) {
        damaged += entry.path().extension() == ".damaged";
    }
    EXPECT_EQ(damaged, static_cast<std::size_t>(kForged + 1));
    EXPECT_TRUE(fs::exists(Root() / "elsewhere.result"));
    EXPECT_EQ(child_->Err().find('\x1b'), std::string::npos) << child_->Err();
    EXPECT_EQ(child_->Err().find("\nFORGED"), std::string::npos) << child_->Err();
}

// A program was killed after the server took its result and before the
// record went: the folder remembers that very order as taken, so the next
// start sends only the visit update that was left, never the activity again.
TEST_F(KeptFolderEndToEnd, AResultTheFolderRemembersAsTakenIsNotSentAgain) {
    const gym::Member member;
    const fs::path kept = ServedWithKeptFolder(member);
    UploadStep step;
    step.What = "card 1a2b3c4d at machine 0101, visit activity of visit 5001";
    step.ActivityPath = std::to_string(member.VisitActivityId) + "/";
    step.ActivityBody = R"({"status":"F"})";
    step.VisitFollows = true;
    step.VisitPath = std::to_string(member.VisitId) + "/";
    step.VisitBody = R"({"status":"C"})";
    step.Machine = "0101";
    step.Port = "ttyUSB0";
    step.AcknowledgedAtMs = WallClockMs();
    step.Order = NextUploadOrder();
    WriteFile(kept / "4242-ended-1.result", EncodeUploadRecord(step));
    WriteFile(kept / kept::kTakenFile, kept::EncodeTaken({{VisitActivityKey(step), {step.Order, WallClockMs()}}}));

    child_ = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out");
    ASSERT_TRUE(child_->Started());
    ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
        << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << child_->Err();
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty()) << "taken twice";
}

// A file where the folder belongs: results stay in memory, with a line, and
// the idle service uses next to no CPU (past the time it would look again).
TEST_F(KeptFolderEndToEnd, AnIdleServiceWithAnUnusableFolderStaysIdle) {
    WriteServerSettings(Root() / "docs", server_.Address(), kPassword, LocalHttpsServer::CaFile());
    WriteFile(SettingsFolder() / kKeptResultsFolderName, "in the way");
    child_ = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out");
    ASSERT_TRUE(child_->Started());
    ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return child_->Err().find("kept in memory only") != std::string::npos; }))
        << child_->Err();
    std::this_thread::sleep_for(12s);  // the folder is looked at again every 10 s
    const std::chrono::milliseconds before = ProcessCpu(child_->Pid());
    std::this_thread::sleep_for(3s);
    EXPECT_LT((ProcessCpu(child_->Pid()) - before).count(), 600) << "the idle service burns a core";
    ASSERT_NO_FATAL_FAILURE(Stop());
}

// A start killed while it took over a record left beside the program's own
// settings: its copy was written into the settings folder's Kept results,
// the record beside not removed yet. The next start sends the result and
// its visit update once.
TEST_F(KeptFolderEndToEnd, ARecordBesideAndItsCopyAKilledStartLeftAreSentOnce) {
    const gym::Member member;
    InstallServed(member);
    UploadStep step = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","left":"beside"})");
    step.VisitFollows = true;
    step.VisitPath = std::to_string(member.VisitId) + "/";
    step.VisitBody = R"({"status":"C"})";
    LeftBeside(step);
    const fs::path kept = SettingsFolder() / kKeptResultsFolderName;
    fs::create_directories(kept);
    fs::permissions(kept, fs::perms::owner_all, fs::perm_options::replace);
    WriteFile(kept / "4343-killed-1.result", EncodeUploadRecord(step));

    child_ = std::make_unique<ChildProcess>(ProgramFolder() / ServiceProgram().filename(), std::vector<std::string>{},
                                            env_, Root() / "out");
    ASSERT_TRUE(child_->Started());
    ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).empty(); })) << Seen();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << Seen();
    std::this_thread::sleep_for(3s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(), 1u) << Seen();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size(), 1u) << Seen();
}

// An earlier run whose clock was ahead left two results of one visit
// activity, both stamped ahead (two and three hours), and one stamped
// before them by the true clock: the server ends with the newest of them.
TEST_F(KeptFolderEndToEnd, OfResultsAnEarlierRunStampedAheadTheServerEndsWithTheNewest) {
    const gym::Member member;
    const fs::path kept = ServedWithKeptFolder(member);
    const std::int64_t now = WallClockMs();
    const auto stamped = [&](std::chrono::hours ahead, const char* body, const char* name) {
        UploadStep step = EndedProgramsStep(member.VisitActivityId, member.VisitId, body);
        step.AcknowledgedAtMs = now + std::chrono::duration_cast<std::chrono::milliseconds>(ahead).count();
        step.Order = static_cast<std::uint64_t>(step.AcknowledgedAtMs) * 1000;
        WriteFile(kept / name, EncodeUploadRecord(step));
    };
    // Names sort against the order stamps.
    stamped(3h, R"({"status":"F","n":3})", "4242-ended-1.result");
    stamped(2h, R"({"status":"F","n":2})", "4242-ended-2.result");
    stamped(0h, R"({"status":"F","n":1})", "4242-ended-3.result");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }))
        << Seen();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << Seen();
    std::this_thread::sleep_for(2s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), R"({"status":"F","n":3})") << Seen();
}

// Records and a taken-last.json planted with stamps at the ends of their
// integers: no crash, the planted records set aside, the good one sent.
TEST_F(KeptFolderEndToEnd, StampsAtTheEndsOfTheirIntegersSteerNothing) {
    const gym::Member member;
    const fs::path kept = ServedWithKeptFolder(member);
    struct Stamps {
        std::int64_t acknowledged;
        std::uint64_t order;
    };
    const std::int64_t now = WallClockMs();
    const std::uint64_t order = NextUploadOrder();
    const std::vector<Stamps> planted{
        {std::numeric_limits<std::int64_t>::min(), order},
        {std::numeric_limits<std::int64_t>::max(), order},
        {-1, order},
        {253402300800000, order},
        {now, std::numeric_limits<std::uint64_t>::max()},
        {now, 253402300800000000ULL},
    };
    int n = 0;
    for (const Stamps& stamps : planted) {
        UploadStep step = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","planted":true})");
        step.AcknowledgedAtMs = stamps.acknowledged;
        step.Order = stamps.order;
        WriteFile(kept / ("4242-ended-" + std::to_string(++n) + ".result"), EncodeUploadRecord(step));
    }
    UploadStep good = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","good":true})");
    WriteFile(kept / "4242-ended-9.result", EncodeUploadRecord(good));
    kept::TakenMap taken;
    taken[VisitActivityKey(EndedProgramsStep(7001, 1, "{}"))] = {std::numeric_limits<std::uint64_t>::max(),
                                                                 std::numeric_limits<std::int64_t>::min()};
    taken[VisitActivityKey(good)] = {order, std::numeric_limits<std::int64_t>::max()};
    WriteFile(kept / kept::kTakenFile, kept::EncodeTaken(taken));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }))
        << Seen();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << Seen();
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)),
              std::vector<std::string>{good.ActivityBody}) << Seen();
}

// Visit 555 of an earlier run: exercise 9001's result, which the server
// refuses with 500 for now, and exercise 9002's, carrying the visit's close,
// both left on disk.
class VisitOfTwoExercises : public KeptFolderEndToEnd {
protected:
    VisitOfTwoExercises() {
        closing_.VisitId = 555;
        closing_.VisitActivityId = 9002;
        retried_ = closing_;
        retried_.VisitActivityId = 9001;
    }

    // The two records, the retried one acknowledged first or last.
    fs::path LeftByAnEarlierRun(bool retriedFirst) {
        const fs::path kept = ServedWithKeptFolder(closing_);
        server_.SetAnswer("PUT", gym::ActivityTarget(retried_), CannedAnswer(500, R"({"detail":"server error"})"));
        UploadStep retried = EndedProgramsStep(retried_.VisitActivityId, 555, R"({"visit":555,"status":"F","n":1})");
        UploadStep closing = EndedProgramsStep(closing_.VisitActivityId, 555, R"({"visit":555,"status":"F","n":2})");
        closing.VisitFollows = true;
        closing.VisitPath = "555/";
        closing.VisitBody = R"({"status":"C"})";
        if (!retriedFirst) {
            std::swap(retried.Order, closing.Order);
        }
        WriteFile(kept / "4242-ended-1.result", EncodeUploadRecord(retried));
        WriteFile(kept / "4242-ended-2.result", EncodeUploadRecord(closing));
        return kept;
    }

    void TheServerTakesTheRetriedOne() {
        server_.SetAnswer("PUT", gym::ActivityTarget(retried_), CannedAnswer(200, R"({"id":9001})"));
    }

    // The server got each result and the close once, the close after the
    // retried exercise was taken.
    void ExpectClosedOnceAfterBoth(const fs::path& kept) {
        ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(closing_)).size() == 1; },
                              60s))
            << Seen();
        ASSERT_TRUE(WaitUntil([&] { return RecordsIn(kept) == 0; })) << Seen();
        std::this_thread::sleep_for(1s);
        ASSERT_NO_FATAL_FAILURE(Stop());
        const auto requests = gym::LinkRequests(server_);
        const auto last = [&](const std::string& target) {
            const auto found = std::find(requests.rbegin(), requests.rend(), std::make_pair(std::string("PUT"), target));
            return std::distance(found, requests.rend());
        };
        EXPECT_LT(last(gym::ActivityTarget(retried_)), last(gym::VisitTarget(closing_)))
            << "the visit was closed before its exercise 9001 was taken\n" << Seen();
        EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(closing_)).size(), 1u) << Seen();
        EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(closing_)).size(), 1u) << Seen();
    }

    gym::Member closing_;
    gym::Member retried_;
};

// Both taken over at the start, in either order of acknowledgement; a result
// of another visit goes ahead meanwhile.
class TakenOverVisit : public VisitOfTwoExercises, public testing::WithParamInterface<bool> {};

TEST_P(TakenOverVisit, ClosesAfterItsRetriedExercise) {
    const fs::path kept = LeftByAnEarlierRun(GetParam());
    gym::Member other;
    other.VisitId = 556;
    other.VisitActivityId = 9003;
    gym::ServeResultUpload(server_, other);
    WriteFile(kept / "4242-ended-3.result",
              EncodeUploadRecord(EndedProgramsStep(9003, 556, R"({"visit":556,"status":"F","n":3})")));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(retried_)).empty(); }))
        << Seen();
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(other)).size() == 1; }))
        << Seen();
    std::this_thread::sleep_for(2s);
    TheServerTakesTheRetriedOne();
    ExpectClosedOnceAfterBoth(kept);
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, TakenOverVisit, testing::Bool());

// The program killed while the close waits: the next start sends the close
// after the exercise it waited for, and each once.
TEST_F(VisitOfTwoExercises, AKillWhileTheCloseWaitsLeavesItForTheNextStartAfterItsExercise) {
    const fs::path kept = LeftByAnEarlierRun(true);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(closing_)).size() == 1; }))
        << Seen();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(retried_)).empty(); }))
        << Seen();
    std::this_thread::sleep_for(1s);
    child_->Signal(SIGKILL);
    ExitStatus status;
    ASSERT_TRUE(child_->WaitForExit(status));
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", gym::VisitTarget(closing_)).empty()) << Seen();

    TheServerTakesTheRetriedOne();
    ASSERT_NO_FATAL_FAILURE(Start());
    ExpectClosedOnceAfterBoth(kept);
}

// Results of several visits an earlier start left beside the program's own
// settings file, in a folder that stays read-only: each result carries its
// visit's close.
class RecordsBesideAReadOnlyFolder : public KeptFolderEndToEnd {
protected:
    static constexpr int kResults = 12;

    // Installed and served; the records beside, their members by visit.
    void LeaveBeside() {
        Install();
        WriteServerSettings(Root() / "docs", server_.Address(), kPassword, LocalHttpsServer::CaFile());
        const fs::path beside = ProgramFolder() / kKeptResultsFolderName;
        fs::create_directories(beside);
        fs::permissions(beside, fs::perms::owner_all, fs::perm_options::replace);
        for (int i = 0; i < kResults; ++i) {
            gym::Member member;
            member.VisitId = 7000 + i;
            member.VisitActivityId = 8000 + i;
            gym::ServeResultUpload(server_, member);
            UploadStep step = EndedProgramsStep(member.VisitActivityId, member.VisitId,
                                                R"({"status":"F","n":)" + std::to_string(i) + "}");
            step.VisitFollows = true;
            step.VisitPath = std::to_string(member.VisitId) + "/";
            step.VisitBody = R"({"status":"C"})";
            steps_.push_back(step);
            members_.push_back(member);
            WriteFile(beside / ("4242-ended-" + std::to_string(i + 1) + ".result"), EncodeUploadRecord(step));
        }
    }
    fs::path Kept() const { return SettingsFolder() / kKeptResultsFolderName; }
    void MakeKeptFolder() const {
        fs::create_directories(Kept());
        fs::permissions(Kept(), fs::perms::owner_all, fs::perm_options::replace);
    }

    std::size_t Closes() const {
        std::size_t count = 0;
        for (const gym::Member& member : members_) {
            count += gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size();
        }
        return count;
    }
    // Every result and every close reached the server once.
    void ExpectEachOnce() const {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(members_[i])),
                      std::vector<std::string>{steps_[i].ActivityBody})
                << "result " << i << "\n" << Seen();
            EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(members_[i])).size(), 1u)
                << "close " << i << "\n" << Seen();
        }
    }

    std::vector<UploadStep> steps_;
    std::vector<gym::Member> members_;
};

// The taken-beside memory cannot be written (a folder at its name): the
// running program remembers what it took over all the same, and does not
// take it over again at its next looks.
TEST_F(RecordsBesideAReadOnlyFolder, AreTakenOverOnceInARunWhoseMemoryCannotBeWritten) {
    if (!ReadOnlyProgramFolderAvailable()) {
        GTEST_SKIP() << why_;
    }
    LeaveBeside();
    MakeKeptFolder();
    fs::create_directories(Kept() / kept::kTakenBesideFile / "in the way");
    ASSERT_NO_FATAL_FAILURE(StartReadOnly());
    ASSERT_TRUE(WaitUntil([&] { return Closes() == static_cast<std::size_t>(kResults); })) << Seen();
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(Kept()) == 0; })) << Seen();
    // Past the next look at the folders (every 10 s).
    std::this_thread::sleep_for(13s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectEachOnce();
    EXPECT_NE(child_->Err().find("the next start may send it again"), std::string::npos) << child_->Err();
}

// The name a running program has in the folder of kept results (see
// kept::MakeOwnerName), for another process.
std::string OwnerNameOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        fields >> field;
    }
    std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(bootFile, boot);
    std::erase(boot, '-');
    return std::to_string(pid) + "-" + field + "-" + boot.substr(0, 8) + "-5eed";
}

// Two programs side by side: one is killed while it copies the records
// beside into the folder, before it could say so. The survivor takes the
// records beside over itself, and later the killed program's copies: each
// result and each close reaches the server once.
TEST_F(RecordsBesideAReadOnlyFolder, TheCopiesOfAProgramKilledWhileItTookThemOverAreNotSentAgain) {
    if (!ReadOnlyProgramFolderAvailable()) {
        GTEST_SKIP() << why_;
    }
    LeaveBeside();
    MakeKeptFolder();
    // The other program, running while the survivor starts: its copies of
    // every record beside, under its own name.
    auto other = std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"600"}, env_, Root() / "out");
    ASSERT_TRUE(other->Started());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists("/proc/" + std::to_string(other->Pid()) + "/stat"); }));
    const std::string owner = OwnerNameOf(other->Pid());
    ASSERT_TRUE(kept::ProgramRuns(owner)) << owner;
    WriteFile(Kept() / (owner + ".lock"), "");
    for (int i = 0; i < kResults; ++i) {
        WriteFile(Kept() / (owner + "-" + std::to_string(i + 1) + ".result"), EncodeUploadRecord(steps_[i]));
    }
    fs::permissions(Kept(), fs::perms::owner_all, fs::perm_options::replace);

    ASSERT_NO_FATAL_FAILURE(StartReadOnly());
    ASSERT_TRUE(WaitUntil([&] { return Closes() == static_cast<std::size_t>(kResults); })) << Seen();
    // Killed: its copies are the survivor's to take over at a later look.
    other->Signal(SIGKILL);
    ExitStatus status;
    ASSERT_TRUE(other->WaitForExit(status));
    ASSERT_TRUE(WaitUntil([&] { return RecordsIn(Kept()) == 0; }, 60s)) << Seen();
    std::this_thread::sleep_for(2s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectEachOnce();
}

}  // namespace
