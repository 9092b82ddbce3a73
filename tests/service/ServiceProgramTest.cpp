// The built service program as systemd and an administrator meet it: run in
// the foreground with a notification socket and stopped by a signal;
// installed and removed against a temporary unit folder with a fake
// systemctl; its trace files.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"

namespace fs = std::filesystem;
using namespace servicetest;

namespace {

constexpr const char* UnitFileName = "Kelvo_Quintar_Interface.service";
constexpr const char* Secret = "S3cr3t-h6-pass";

// Records its arguments, one call a line, and exits with $FAKE_SYSTEMCTL_EXIT;
// with $FAKE_SYSTEMCTL_FAIL_ON set, only the call of those arguments fails
// (exit status 1).
constexpr const char* FakeSystemctl =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
    "if [ -n \"$FAKE_SYSTEMCTL_FAIL_ON\" ]; then\n"
    "  [ \"$*\" = \"$FAKE_SYSTEMCTL_FAIL_ON\" ] && exit 1\n"
    "  exit 0\n"
    "fi\n"
    "exit \"${FAKE_SYSTEMCTL_EXIT:-0}\"\n";

// `text` with "{root}" and "{units}" replaced by the test's folders.
std::string WithFolders(std::string text, const fs::path& root) {
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{units}", (root / "units").string()}, {"{root}", root.string()}}) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"trace", "units", "bin", "docs", "dev", "sys", "out"}) {
            fs::create_directories(Root() / folder);
        }
        WriteFile(Root() / "bin" / "systemctl", FakeSystemctl);
        fs::permissions(Root() / "bin" / "systemctl", fs::perms::owner_all);
        // A settings file with passwords, which must never show anywhere.
        WriteFile(SettingsFileIn(Root() / "docs"), std::string("[Settings]\nAddress=\nAuthUsername=gym\nAuthPassword=") +
                                                 Secret + "\nSecondaryPassword=" + Secret + "\n");
        env_ = {
            {"PATH", (Root() / "bin").string() + ":/usr/bin:/bin"},
            {"KELVO_TRACE_FOLDER", (Root() / "trace").string()},
            {"KELVO_UNIT_FOLDER", (Root() / "units").string()},
            {"KELVO_COMMON_DOCUMENTS", (Root() / "docs").string()},
            {"KELVO_DEV_ROOT", (Root() / "dev").string()},
            {"KELVO_SYSFS_ROOT", (Root() / "sys").string()},
            {"FAKE_SYSTEMCTL_LOG", (Root() / "systemctl.log").string()},
        };
        PassTestEnvironment(env_);
    }

    const fs::path& Root() const { return temp_.Path(); }
    fs::path Units() const { return Root() / "units"; }
    fs::path Trace() const { return Root() / "trace"; }
    std::string SystemctlCalls() const { return ReadFile(Root() / "systemctl.log"); }

    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const fs::path& program = ServiceProgram()) {
        auto child = std::make_unique<ChildProcess>(program, args, env_, Root() / "out");
        EXPECT_TRUE(child->Started());
        return child;
    }

    // Runs a run that ends by itself (INSTALL, UNINSTALL).
    ExitStatus RunToEnd(const std::vector<std::string>& args, std::string& out, std::string& err,
                        const fs::path& program = ServiceProgram()) {
        auto child = Start(args, program);
        ExitStatus status;
        EXPECT_TRUE(child->WaitForExit(status)) << "the run did not end";
        out = child->Out();
        err = child->Err();
        return status;
    }

    // A silent INSTALL run by a copy of the program in a folder of that name.
    ExitStatus InstallCopyIn(const std::string& folderName, std::string& out, std::string& err) {
        const fs::path copy = Root() / folderName / "Kelvo_Quintar_Interface_Service";
        fs::create_directories(copy.parent_path());
        fs::copy_file(ServiceProgram(), copy);
        return RunToEnd({"-INSTALL", "-SILENT"}, out, err, copy);
    }

    void ExpectNoSecret(const std::string& text) const {
        EXPECT_EQ(text.find(Secret), std::string::npos) << text;
    }

    TempFolder temp_;
    std::map<std::string, std::string> env_;
};

// --- running ------------------------------------------------------------------

class StopSignal : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, ReportsReadyThenStoppingAndExitsZero) {
    NotifySocket notify(Root());
    env_["NOTIFY_SOCKET"] = notify.Address();
    auto child = Start({});
    ASSERT_TRUE(notify.WaitForLine("READY=1")) << child->Err();
    child->Signal(GetParam());
    ASSERT_TRUE(notify.WaitForLine("STOPPING=1")) << child->Err();
    ExitStatus status;
    ASSERT_TRUE(child->WaitForExit(status)) << "no exit after the stop signal";
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 0) << child->Err();

    // The start and the stop control, in the service's trace files.
    EXPECT_EQ(ReadFile(Trace() / "log.txt"),
              "TService1::DoStart\r\nStatusHandle 1\r\nRegisterDeviceNotification returned: 1\r\n");
    EXPECT_EQ(ReadFile(Trace() / "svclog.txt"), "ServiceController: 1\r\n");
    ExpectNoSecret(child->Out());
    ExpectNoSecret(child->Err());
    ExpectNoSecret(ReadFile(Trace() / "log.txt"));
    for (const std::string& message : notify.Messages()) {
        ExpectNoSecret(message);
    }
}

INSTANTIATE_TEST_SUITE_P(TermIntAndHup, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// The signal mask of a process as /proc shows it; 0 when it cannot be read.
unsigned long long BlockedSignals(pid_t pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("SigBlk:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7), nullptr, 16);
}

class EarlyStopSignal : public ProgramTest, public ::testing::WithParamInterface<int> {};

// A stop signal in the first milliseconds of the process, while the main loop
// and its watcher do not exist yet, is kept and ends the run cleanly. The
// signal goes out as soon as the program has taken over the stop signals
// (the time between exec and the program's first instruction belongs to
// whoever starts it), and then at growing delays that land in every step of
// the start.
TEST_P(EarlyStopSignal, IsKeptUntilTheMainLoopRunsAndEndsTheRunCleanly) {
    const unsigned long long bit = 1ULL << (GetParam() - 1);
    for (const int delayMs : {0, 0, 0, 1, 2, 5, 10, 20, 50}) {
        SCOPED_TRACE("signal " + std::to_string(delayMs) + " ms after the mask was set");
        auto child = Start({});
        const auto end = std::chrono::steady_clock::now() + Deadline;
        while ((BlockedSignals(child->Pid()) & bit) == 0 && std::chrono::steady_clock::now() < end) {
        }
        ASSERT_NE(BlockedSignals(child->Pid()) & bit, 0u) << "the stop signal was never blocked";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        child->Signal(GetParam());
        ExitStatus status;
        ASSERT_TRUE(child->WaitForExit(status)) << "the early stop was lost";
        ASSERT_TRUE(status.exited) << "ended by signal " << status.signal;
        ASSERT_EQ(status.code, 0) << child->Err();
    }
}

INSTANTIATE_TEST_SUITE_P(TermIntAndHup, EarlyStopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// Standard error is a pipe nobody reads any more (the terminal's reader has
// gone): the log lines fail, the program runs on and stops cleanly.
TEST_F(ProgramTest, AClosedStandardErrorDoesNotEndTheProgram) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    close(pipeEnds[0]);
    NotifySocket notify(Root());
    env_["NOTIFY_SOCKET"] = notify.Address();
    // The empty server address makes the start-up log a failure every second.
    ChildProcess child(ServiceProgram(), {}, env_, Root() / "out", pipeEnds[1]);
    close(pipeEnds[1]);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(notify.WaitForLine("READY=1"));
    std::this_thread::sleep_for(2500ms);
    ExitStatus status;
    ASSERT_FALSE(child.WaitForExit(status, 0ms)) << "ended by signal " << status.signal;
    child.Signal(SIGTERM);
    ASSERT_TRUE(notify.WaitForLine("STOPPING=1"));
    ASSERT_TRUE(child.WaitForExit(status)) << "no exit after the stop signal";
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 0);
}

TEST_F(ProgramTest, StopDuringTheStartIsNotLost) {
    NotifySocket notify(Root());
    env_["NOTIFY_SOCKET"] = notify.Address();
    auto child = Start({});
    // The first report, before the service thread runs.
    ASSERT_TRUE(notify.WaitForLine("STATUS=Starting")) << child->Err();
    child->Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child->WaitForExit(status)) << "a stop during the start was lost";
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0) << child->Err();
}

TEST_F(ProgramTest, RunsWithoutNotifySocket) {
    auto child = Start({});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(Trace() / "log.txt").find("RegisterDeviceNotification") !=
                                       std::string::npos; }));
    child->Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child->WaitForExit(status));
    EXPECT_EQ(status.code, 0) << child->Err();
}

TEST_F(ProgramTest, DeviceArrivalAndRemovalReachTheControlHandler) {
    NotifySocket notify(Root());
    env_["NOTIFY_SOCKET"] = notify.Address();
    auto child = Start({});
    ASSERT_TRUE(notify.WaitForLine("READY=1"));
    WriteFile(Root() / "dev" / "ttyUSB0", "");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(Trace() / "svclog.txt").find("Device arrived: ttyUSB0") !=
                                       std::string::npos; }))
        << ReadFile(Trace() / "svclog.txt");
    fs::remove(Root() / "dev" / "ttyUSB0");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(Trace() / "svclog.txt").find("Device removed: ttyUSB0") !=
                                       std::string::npos; }));
    child->Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child->WaitForExit(status));
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(ReadFile(Trace() / "svclog.txt"),
              "ServiceController: 11\r\nDevice arrived: ttyUSB0\r\n"
              "ServiceController: 11\r\nDevice removed: ttyUSB0\r\n"
              "ServiceController: 1\r\n");
}

TEST_F(ProgramTest, WithoutTraceFolderNoTraceIsWrittenAndNoFolderMade) {
    NotifySocket notify(Root());
    env_["NOTIFY_SOCKET"] = notify.Address();
    env_["KELVO_TRACE_FOLDER"] = (Root() / "no-such-folder").string();
    auto child = Start({});
    ASSERT_TRUE(notify.WaitForLine("READY=1"));
    child->Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child->WaitForExit(status));
    EXPECT_EQ(status.code, 0);
    EXPECT_FALSE(fs::exists(Root() / "no-such-folder"));
}

TEST_F(ProgramTest, TraceFileIsNeverWrittenThroughALink) {
    const fs::path target = Root() / "elsewhere.txt";
    WriteFile(target, "untouched\n");
    fs::create_symlink(target, Trace() / "log.txt");
    NotifySocket notify(Root());
    env_["NOTIFY_SOCKET"] = notify.Address();
    auto child = Start({});
    ASSERT_TRUE(notify.WaitForLine("READY=1"));
    child->Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child->WaitForExit(status));
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(ReadFile(target), "untouched\n");
    EXPECT_TRUE(fs::is_symlink(Trace() / "log.txt"));
    // The other trace file is written as usual.
    EXPECT_EQ(ReadFile(Trace() / "svclog.txt"), "ServiceController: 1\r\n");
}

// --- the command line ----------------------------------------------------------

class CommandLine : public ProgramTest, public ::testing::WithParamInterface<CommandLineCase> {};

// The help, the version and a refused line end at once: no unit, no trace, no
// settings folder made, no kept result taken over, no port opened (a port is
// there to be found).
TEST_P(CommandLine, AnswersAndEndsWithoutRunningTheService) {
    const CommandLineCase& c = GetParam();
    WriteFile(Root() / "dev" / "ttyUSB0", "");
    fs::remove_all(Root() / "docs");
    fs::create_directories(Root() / "docs");
    NotifySocket notify(Root());
    env_["NOTIFY_SOCKET"] = notify.Address();
    std::string out;
    std::string err;
    const ExitStatus status = RunToEnd(c.args, out, err);
    ExpectAnswered(c, status, out, err);
    EXPECT_FALSE(fs::exists(Units() / UnitFileName));
    EXPECT_TRUE(fs::is_empty(Trace()));
    EXPECT_TRUE(fs::is_empty(Root() / "docs")) << "the settings folder was made";
    EXPECT_FALSE(fs::exists(Root() / "systemctl.log"));
    ExpectNoSecret(out + err);
}

INSTANTIATE_TEST_SUITE_P(
    Words, CommandLine,
    ::testing::Values(CommandLineCase{"dash_h", {"-h"}, 0, "Usage: Kelvo_Quintar_Interface_Service", ""},
                      CommandLineCase{"double_dash_help", {"--help"}, 0, "-UNINSTALL", ""},
                      CommandLineCase{"slash_question_mark", {"/?"}, 0, "-SILENT", ""},
                      CommandLineCase{"help_with_install", {"-INSTALL", "--help"}, 0, "Usage:", ""},
                      CommandLineCase{"version", {"--version"}, 0, "Kelvo_Quintar_Interface_Service " KELVO_VERSION, ""},
                      CommandLineCase{"silent_alone", {"-SILENT"}, 2, "", "-SILENT goes only with -INSTALL or -UNINSTALL\n\nUsage:"},
                      CommandLineCase{"misspelt_uninstall", {"-UNINSTAL"}, 2, "", "unknown argument \"-UNINSTAL\""},
                      CommandLineCase{"word_without_dash_or_slash", {"INSTALL"}, 2, "", "Usage:"},
                      CommandLineCase{"unknown_word_after_install", {"-INSTALL", "now"}, 2, "", "Usage:"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.what); });

// --- INSTALL and UNINSTALL ----------------------------------------------------

struct InstallCase {
    const char* what;
    std::vector<std::string> args;
    const char* expectedOut;
};

void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.what; }

class Install : public ProgramTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(Install, WritesTheUnitEnablesItAndStartsNothing) {
    NotifySocket notify(Root());
    env_["NOTIFY_SOCKET"] = notify.Address();
    std::string out;
    std::string err;
    const ExitStatus status = RunToEnd(GetParam().args, out, err);
    EXPECT_EQ(status.code, 0) << err;
    EXPECT_EQ(out, GetParam().expectedOut);
    EXPECT_EQ(SystemctlCalls(), "daemon-reload\n--quiet enable Kelvo_Quintar_Interface.service\n");

    const std::string unit = ReadFile(Units() / UnitFileName);
    const std::string program = fs::canonical(ServiceProgram()).string();
    for (const std::string& line :
         {std::string("Description=Kelvo_Quintar_Interface"), std::string("Type=notify"),
          "ExecStart=\"" + program + "\"", std::string("Restart=on-failure"),
          std::string("SupplementaryGroups=dialout"), std::string("NoNewPrivileges=yes"),
          std::string("LimitNOFILE=65536"),
          std::string("WantedBy=multi-user.target")}) {
        EXPECT_NE(unit.find(line + "\n"), std::string::npos) << line << " missing in\n" << unit;
    }
    // No account: the default one; and no password in any form.
    EXPECT_EQ(unit.find("User="), std::string::npos);
    ExpectNoSecret(unit);
    ExpectNoSecret(out + err);

    // No service run: no engine, no status reports, no trace.
    notify.Drain();
    EXPECT_TRUE(notify.Messages().empty());
    EXPECT_FALSE(fs::exists(Trace() / "log.txt"));
    EXPECT_FALSE(fs::exists(Trace() / "svclog.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Switches, Install,
    ::testing::Values(InstallCase{"dash_upper", {"-INSTALL"}, "Service installed successfully\n"},
                      InstallCase{"slash_lower", {"/install"}, "Service installed successfully\n"},
                      InstallCase{"mixed_case", {"-InStAlL"}, "Service installed successfully\n"},
                      InstallCase{"silent", {"-install", "/SILENT"}, ""},
                      InstallCase{"silent_first", {"-silent", "-INSTALL"}, ""},
                      InstallCase{"install_wins_over_uninstall", {"-UNINSTALL", "-INSTALL"},
                                  "Service installed successfully\n"}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.what); });

// What systemd makes of the installed unit: it verifies without a word, and
// its sandbox scores below 4 ("OK").
void ExpectSystemdRunsTheUnit(const fs::path& unit) {
    AnalyzeResult result;
    if (!SystemdAnalyze({"verify", "--man=no"}, unit, result)) {
        GTEST_SKIP() << result.output;
    }
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "") << ReadFile(unit);
    std::string why;
    const double exposure = SecurityExposure(unit, why);
    ASSERT_GE(exposure, 0) << why;
    EXPECT_LT(exposure, 4.0) << ReadFile(unit);
}

TEST_F(ProgramTest, InstallQuotesAProgramPathWithSpacesAndSpecifiers) {
    std::string out;
    std::string err;
    const ExitStatus status = InstallCopyIn("Kelvo 100% $HOME", out, err);
    EXPECT_EQ(status.code, 0) << err;
    const std::string unit = ReadFile(Units() / UnitFileName);
    const std::string quoted = "ExecStart=\"" + Root().string() + "/Kelvo 100%% $HOME/Kelvo_Quintar_Interface_Service\"\n";
    EXPECT_NE(unit.find(quoted), std::string::npos) << unit;
    ExpectSystemdRunsTheUnit(Units() / UnitFileName);
}

TEST_F(ProgramTest, InstalledUnitIsSandboxedAndOpensTheFoldersTheProgramWrites) {
    // The settings' company folder does not exist yet: the sandbox could not
    // make it, so the installation does.
    fs::remove_all(Root() / "docs" / "KELVO");
    std::string out;
    std::string err;
    ASSERT_EQ(RunToEnd({"-INSTALL", "-SILENT"}, out, err).code, 0) << err;
    EXPECT_TRUE(fs::is_directory(Root() / "docs" / "KELVO"));
    const std::string unit = ReadFile(Units() / UnitFileName);
    for (const std::string& line : {std::string("Wants=network-online.target"), std::string("After=network-online.target"),
                                    std::string("ProtectSystem=strict"), std::string("ProtectHome=read-only"),
                                    "Environment=\"KELVO_TRACE_FOLDER=" + Trace().string() + "\"",
                                    "Environment=\"KELVO_COMMON_DOCUMENTS=" + (Root() / "docs").string() + "\"",
                                    "ReadWritePaths=\"-" + Trace().string() + "\"",
                                    "ReadWritePaths=\"-" + (Root() / "docs" / "KELVO").string() + "\""}) {
        EXPECT_NE(unit.find(line + "\n"), std::string::npos) << line << " missing in\n" << unit;
    }
    ExpectSystemdRunsTheUnit(Units() / UnitFileName);
}

// A program path systemd would refuse or ignore: no unit, the failure said.
class InstallRefusedPath : public ProgramTest,
                           public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(InstallRefusedPath, ReportsTheFailureAndWritesNoUnit) {
    std::string out;
    std::string err;
    const ExitStatus status = InstallCopyIn(GetParam().second, out, err);
    EXPECT_TRUE(status.exited);
    EXPECT_NE(status.code, 0);
    // The failure as ever, then the path and what to do.
    const std::string failure = "Service \"Kelvo_Quintar_Interface\" failed to install with error: "
                                "\"System Error.  Code: 22.\nInvalid argument\"\nThe program's path \"";
    const std::string advice = "/Kelvo_Quintar_Interface_Service\" holds a character systemd cannot take in a unit "
                               "(a quote, a backslash or a control character), or is not UTF-8: move the program "
                               "to a folder whose path has none, and install from there.\n";
    EXPECT_EQ(err.rfind(failure, 0), 0u) << err;
    ASSERT_GE(err.size(), advice.size());
    EXPECT_EQ(err.substr(err.size() - advice.size()), advice) << err;
    EXPECT_FALSE(fs::exists(Units() / UnitFileName));
    EXPECT_EQ(SystemctlCalls(), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, InstallRefusedPath,
                         ::testing::Values(std::pair{"double_quote", "q\"x"}, std::pair{"apostrophe", "q'x"},
                                           std::pair{"backslash", "b\\x"}, std::pair{"not_utf8", "\xff\xfe"},
                                           std::pair{"tab", "tab\tx"}),
                         [](const auto& info) { return std::string(info.param.first); });

struct FailureCase {
    const char* what;
    std::vector<std::string> args;
    // Prepares the failure in the test's folders and environment.
    std::function<void(const fs::path& root, std::map<std::string, std::string>& env)> arrange;
    const char* expectedErr;
    const char* expectedCalls;
    bool unitFileAfter;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.what; }

class InstallFailure : public ProgramTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailure, ReportsTheFailureEvenWhenSilentAndExitsNonZero) {
    const FailureCase& c = GetParam();
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "with SILENT" : "without SILENT");
        c.arrange(Root(), env_);
        std::vector<std::string> args = c.args;
        if (silent) {
            args.push_back("-SILENT");
        }
        fs::remove(Root() / "systemctl.log");
        std::string out;
        std::string err;
        const ExitStatus status = RunToEnd(args, out, err);
        EXPECT_TRUE(status.exited);
        EXPECT_NE(status.code, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, WithFolders(c.expectedErr, Root()));
        EXPECT_EQ(SystemctlCalls(), c.expectedCalls);
        EXPECT_EQ(fs::exists(Units() / UnitFileName), c.unitFileAfter);
    }
}

void NoChange(const fs::path&, std::map<std::string, std::string>&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailure,
    ::testing::Values(
        FailureCase{"already_installed",
                    {"-INSTALL"},
                    [](const fs::path& root, std::map<std::string, std::string>&) {
                        WriteFile(root / "units" / UnitFileName, "[Service]\n");
                    },
                    "Service \"Kelvo_Quintar_Interface\" failed to install with error: "
                    "\"System Error.  Code: 17.\nFile exists\"\n"
                    "\"{units}/Kelvo_Quintar_Interface.service\" is there already: the service is installed. To "
                    "install it anew (an update, another program folder), stop it and run -UNINSTALL first.\n",
                    "", true},
        FailureCase{"systemctl_fails",
                    {"-INSTALL"},
                    [](const fs::path&, std::map<std::string, std::string>& env) { env["FAKE_SYSTEMCTL_EXIT"] = "1"; },
                    "Service \"Kelvo_Quintar_Interface\" failed to install with error: "
                    "\"systemctl daemon-reload failed with exit status 1\"\n"
                    "The unit file \"{units}/Kelvo_Quintar_Interface.service\" was removed again; nothing is "
                    "installed.\n",
                    "daemon-reload\n", false},
        FailureCase{"systemctl_missing",
                    {"-INSTALL"},
                    [](const fs::path& root, std::map<std::string, std::string>& env) {
                        env["PATH"] = (root / "out").string();
                    },
                    "Service \"Kelvo_Quintar_Interface\" failed to install with error: "
                    "\"systemctl daemon-reload could not be run: No such file or directory\"\n"
                    "The unit file \"{units}/Kelvo_Quintar_Interface.service\" was removed again; nothing is "
                    "installed.\n",
                    "", false},
        FailureCase{"unit_folder_missing",
                    {"-INSTALL"},
                    [](const fs::path& root, std::map<std::string, std::string>& env) {
                        env["KELVO_UNIT_FOLDER"] = (root / "missing").string();
                    },
                    "System Error.  Code: 2.\nNo such file or directory\n"
                    "The unit folder \"{root}/missing\" (named by KELVO_UNIT_FOLDER) does not exist: is this a "
                    "systemd system? KELVO_UNIT_FOLDER, when set, must name a folder systemd reads units from.\n",
                    "", false},
        FailureCase{"unit_folder_is_a_file",
                    {"-UNINSTALL"},
                    [](const fs::path& root, std::map<std::string, std::string>& env) {
                        WriteFile(root / "plain-file", "");
                        env["KELVO_UNIT_FOLDER"] = (root / "plain-file").string();
                    },
                    "System Error.  Code: 20.\nNot a directory\n"
                    "The unit folder \"{root}/plain-file\" (named by KELVO_UNIT_FOLDER) is not a folder.\n",
                    "", false},
        FailureCase{"uninstall_not_installed",
                    {"/uninstall"},
                    NoChange,
                    "Service \"Kelvo_Quintar_Interface\" failed to uninstall with error: \"not installed\"\n"
                    "There is no \"{units}/Kelvo_Quintar_Interface.service\": nothing to remove.\n",
                    "", false},
        FailureCase{"uninstall_disable_fails",
                    {"-UNINSTALL"},
                    [](const fs::path& root, std::map<std::string, std::string>& env) {
                        WriteFile(root / "units" / UnitFileName, "[Service]\n");
                        env["FAKE_SYSTEMCTL_EXIT"] = "3";
                    },
                    "Service \"Kelvo_Quintar_Interface\" failed to uninstall with error: "
                    "\"systemctl --quiet disable Kelvo_Quintar_Interface.service failed with exit status 3\"\n"
                    "Nothing was removed: \"{units}/Kelvo_Quintar_Interface.service\" is still there.\n",
                    "--quiet disable Kelvo_Quintar_Interface.service\n", true},
        // The unit is gone, only systemd's reload failed: what was done is said.
        FailureCase{"uninstall_reload_fails",
                    {"-UNINSTALL"},
                    [](const fs::path& root, std::map<std::string, std::string>& env) {
                        WriteFile(root / "units" / UnitFileName, "[Service]\n");
                        env["FAKE_SYSTEMCTL_FAIL_ON"] = "daemon-reload";
                    },
                    "Service \"Kelvo_Quintar_Interface\" failed to uninstall with error: "
                    "\"systemctl daemon-reload failed with exit status 1\"\n"
                    "The service was disabled and \"{units}/Kelvo_Quintar_Interface.service\" removed, but systemd "
                    "was not told: run \"systemctl daemon-reload\" as root.\n",
                    "--quiet disable Kelvo_Quintar_Interface.service\ndaemon-reload\n", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

TEST_F(ProgramTest, InstallThenUninstall) {
    std::string out;
    std::string err;
    ASSERT_EQ(RunToEnd({"-INSTALL"}, out, err).code, 0) << err;
    ASSERT_TRUE(fs::exists(Units() / UnitFileName));
    fs::remove(Root() / "systemctl.log");

    ExitStatus status = RunToEnd({"-UNINSTALL"}, out, err);
    EXPECT_EQ(status.code, 0) << err;
    EXPECT_EQ(out, "Service uninstalled successfully\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(SystemctlCalls(), "--quiet disable Kelvo_Quintar_Interface.service\ndaemon-reload\n");
    EXPECT_FALSE(fs::exists(Units() / UnitFileName));

    // Installing again works once it is gone; a silent removal says nothing.
    ASSERT_EQ(RunToEnd({"/INSTALL", "/SILENT"}, out, err).code, 0) << err;
    status = RunToEnd({"-uninstall", "-silent"}, out, err);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(Units() / UnitFileName));

    // Once more: there is nothing to remove, and it says so.
    status = RunToEnd({"-UNINSTALL"}, out, err);
    EXPECT_NE(status.code, 0);
    EXPECT_EQ(err, "Service \"Kelvo_Quintar_Interface\" failed to uninstall with error: \"not installed\"\n"
                   "There is no \"" + (Units() / UnitFileName).string() + "\": nothing to remove.\n");
}

// A user other than root may not write the unit folder: the failure as
// ever, then the folder and "run as root". Run as user nobody (root passes
// every mode check).
TEST_F(ProgramTest, AnotherUserThanRootIsToldToRunItAsRoot) {
    fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(Units(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const fs::path copy = Root() / "program" / "Kelvo_Quintar_Interface_Service";
    fs::create_directories(copy.parent_path());
    fs::copy_file(ServiceProgram(), copy);
    fs::permissions(copy.parent_path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::path program = copy;
    std::vector<std::string> args;
    if (geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) {
            GTEST_SKIP() << "no setpriv to run the program as another user";
        }
        program = "/usr/bin/setpriv";
        args = {"--reuid=65534", "--regid=65534", "--clear-groups", copy.string()};
    }
    for (const char* run : {"-INSTALL", "-UNINSTALL"}) {
        SCOPED_TRACE(run);
        std::vector<std::string> withSwitch = args;
        withSwitch.push_back(run);
        auto child = std::make_unique<ChildProcess>(program, withSwitch, env_, Root() / "out");
        ASSERT_TRUE(child->Started());
        ExitStatus status;
        ASSERT_TRUE(child->WaitForExit(status));
        EXPECT_TRUE(status.exited);
        EXPECT_NE(status.code, 0);
        EXPECT_EQ(child->Err(), "System Error.  Code: 13.\nPermission denied\nThis user may not write the unit folder \"" +
                                    Units().string() +
                                    "\" (named by KELVO_UNIT_FOLDER): run the program as root (sudo).\n");
        EXPECT_FALSE(fs::exists(Units() / UnitFileName));
    }
}

}  // namespace
