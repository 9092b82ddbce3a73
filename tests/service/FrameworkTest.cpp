// The service framework in-process: the switches, the status machine that a
// run reports (through the dispatcher stand-in), the numbers and the unit
// file that installation derives from a service, and the trace files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ServiceTestSupport.h"
#include "platform/service/EventLog.h"
#include "platform/service/ServiceManager.h"
#include "platform/service/TraceFile.h"
#include "platform/service/UnitInstaller.h"
#include "service/KelvoSvcMgr.h"

namespace fs = std::filesystem;
using namespace servicetest;

namespace {

// --- switches -------------------------------------------------------------------

struct SwitchCase {
    // The whole argument vector as HasSwitch receives it, program path first; the first element is
    // never read as a switch, as the row holding only "-INSTALL" shows.
    std::vector<std::string> args;
    // The word looked for, without its leading '-' or '/'; written in upper case here, while
    // matching ignores case.
    const char* name;
    bool present;
};

// Each row is one argument vector and the expected answer. A switch counts only when an argument
// after the program path is a single '-' or '/' followed by exactly the word, with letters
// compared without case. So prefixes, longer or shorter words, a doubled dash and bare words all
// miss.
TEST(HasSwitch, DashOrSlashAndTheExactWordInAnyCase) {
    const SwitchCase cases[] = {
        {{"prog", "-INSTALL"}, "INSTALL", true},
        {{"prog", "/install"}, "INSTALL", true},
        {{"prog", "-iNsTaLl"}, "INSTALL", true},
        {{"prog", "INSTALL"}, "INSTALL", false},        // no '-' or '/'
        {{"prog", "-INSTALLER"}, "INSTALL", false},     // longer word
        {{"prog", "--INSTALL"}, "INSTALL", false},      // two dashes
        {{"prog", "-INSTAL"}, "INSTALL", false},        // shorter word
        {{"-INSTALL"}, "INSTALL", false},               // the program path is no switch
        {{"prog", "-x", "/Silent"}, "SILENT", true},    // any position
        {{"prog", "-UNINSTALL"}, "INSTALL", false},
        {{"prog"}, "INSTALL", false},
    };
    // The joined line is used only in the failure message, so a failing row shows which arguments
    // and which word it was.
    for (const SwitchCase& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        EXPECT_EQ(HasSwitch(c.args, c.name), c.present) << line << "for " << c.name;
    }
}

// What a command line asks for: only the switches, the help and the version
// words are taken; anything else is a usage error, never a run of the service.
TEST(ReadCommandLine, TakesTheSwitchesHelpAndVersionAndRefusesAnythingElse) {
    struct Case {
        std::vector<std::string> args;
        TCommandLine expected;
    };
    // Precedence runs through the rows: help beats any switch and INSTALL beats UNINSTALL. A
    // single unknown word, including an empty argument or a bare '-' or '/', turns the whole line
    // into Usage, even next to --help. An empty vector counts as no arguments and runs the
    // service.
    const Case cases[] = {
        {{"prog"}, TCommandLine::Service},
        {{}, TCommandLine::Service},
        {{"prog", "-INSTALL"}, TCommandLine::Install},
        {{"prog", "/install", "-silent"}, TCommandLine::Install},
        {{"prog", "-UNINSTALL", "/SILENT"}, TCommandLine::Uninstall},
        {{"prog", "-uninstall", "-install"}, TCommandLine::Install},  // INSTALL is tested first
        {{"prog", "-h"}, TCommandLine::Help},
        {{"prog", "--help"}, TCommandLine::Help},
        {{"prog", "/?"}, TCommandLine::Help},
        {{"prog", "-INSTALL", "--help"}, TCommandLine::Help},  // help wins: nothing installed
        {{"prog", "--version"}, TCommandLine::Version},
        {{"prog", "--version", "-h"}, TCommandLine::Help},
        {{"prog", "-SILENT"}, TCommandLine::Usage},    // quiets nothing on its own
        {{"prog", "-UNINSTAL"}, TCommandLine::Usage},  // misspelt
        {{"prog", "INSTALL"}, TCommandLine::Usage},    // no '-' or '/'
        {{"prog", "--INSTALL"}, TCommandLine::Usage},
        {{"prog", "-INSTALLER"}, TCommandLine::Usage},
        {{"prog", "-H"}, TCommandLine::Usage},  // the help words are exact
        {{"prog", "--HELP"}, TCommandLine::Usage},
        {{"prog", "-help"}, TCommandLine::Usage},
        {{"prog", "-?"}, TCommandLine::Usage},
        {{"prog", "-v"}, TCommandLine::Usage},
        {{"prog", ""}, TCommandLine::Usage},
        {{"prog", "-"}, TCommandLine::Usage},
        {{"prog", "/"}, TCommandLine::Usage},
        {{"prog", "-INSTALL", "extra"}, TCommandLine::Usage},  // one unknown word refuses the whole line
        {{"prog", "--help", "-bogus"}, TCommandLine::Usage},
    };
    // Brackets around each argument make empty and blank arguments visible in the failure message.
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) {
            line += "[" + arg + "] ";
        }
        // Compared as int so that a mismatch prints as two numbers.
        EXPECT_EQ(static_cast<int>(ReadCommandLine(c.args)), static_cast<int>(c.expected)) << line;
    }
}

// Only the first unknown argument is named ("now", not "later"). A newline in it shows as '?', and
// a 200-character argument is cut to its first 80. -SILENT alone gets its own message, and a line
// ReadCommandLine accepts yields an empty string.
TEST(CommandLineFault, NamesTheFirstArgumentNotKnown) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"prog", "-UNINSTAL"}, "unknown argument \"-UNINSTAL\""},
        {{"prog", "-INSTALL", "now", "later"}, "unknown argument \"now\""},
        {{"prog", "bad\nline"}, "unknown argument \"bad?line\""},
        {{"prog", std::string(200, 'x')}, "unknown argument \"" + std::string(80, 'x') + "\""},
        {{"prog", "-silent"}, "-SILENT goes only with -INSTALL or -UNINSTALL"},
        {{"prog", "-INSTALL"}, ""},
        {{"prog", "--help"}, ""},
        {{"prog"}, ""},
    };
    for (const auto& [args, fault] : cases) {
        EXPECT_EQ(CommandLineFault(args), fault) << args.back();
    }
}

// The program name passed in must appear in the text along with every switch and the word
// "foreground".
TEST(UsageText, NamesEverySwitchAndTheForegroundRun) {
    const std::string text = UsageText("Kelvo_Quintar_Interface_Service");
    for (const char* word : {"Kelvo_Quintar_Interface_Service", "-INSTALL", "-UNINSTALL", "-SILENT", "--help",
                             "--version", "foreground"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word;
    }
    // The text must end in a newline so that it prints as whole lines.
    EXPECT_EQ(text.back(), '\n');
}

// --- status machine ------------------------------------------------------------

// A service whose handler hands every control to the framework, as the
// service module does, and counts what it handed on.
class TestService : public TKelvoService {
public:
    // Built with a null first argument and the name TestService, the name under which ServiceRun
    // puts it in the dispatch table.
    TestService() : TKelvoService(nullptr, L"TestService") {}
    // Every control code goes to the framework's Controller and is then counted. The handler
    // reports success for each code, so refusals and state changes come only from the framework.
    TKelvoServiceController GetServiceController() override {
        return [this](std::uint32_t code, std::uint32_t, const svc::DeviceBroadcast*) {
            Controller(code);
            // Counted after Controller returns, so a stop handler waiting on this count knows
            // every posted control has been handed on.
            ++delivered;
            return svc::NO_ERROR;
        };
    }
    // Atomic because the handler runs on the dispatcher's side while the stop handler and the test
    // thread read it.
    std::atomic<int> delivered{0};
};

// The part of each status report the tables compare; the wait hint is collected apart and checked
// by its own test.
struct Report {
    std::uint32_t state;
    std::uint32_t checkPoint;
    std::uint32_t accepted;
    bool operator==(const Report&) const = default;
};

// Lets gtest print a mismatched report as named fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "{state " << r.state << ", checkpoint " << r.checkPoint << ", accepted " << r.accepted << "}";
}

// One run of a service under the dispatcher stand-in: what it reports and
// what it writes to the event log. One at a time (the observers are global).
class ServiceRun {
public:
    // Both observers capture this and take the mutex, because the dispatcher's side fills the
    // vectors while the test thread reads them.
    explicit ServiceRun(TKelvoService& service) : service_(service) {
        svc::SetServiceStatusObserver([this](const svc::ServiceStatus& status) {
            std::scoped_lock lock(mutex_);
            reports_.push_back(Report{status.dwCurrentState, status.dwCheckPoint, status.dwControlsAccepted});
            waitHints_.push_back(status.dwWaitHint);
        });
        svc::SetEventLogObserver([this](const std::string&, int, const std::string& text) {
            std::scoped_lock lock(mutex_);
            events_.push_back(text);
        });
    }
    // Joins the dispatcher first, so no report can reach an observer pointing at a destroyed run,
    // and only then removes both observers.
    ~ServiceRun() {
        if (dispatcher_.joinable()) {
            dispatcher_.join();
        }
        svc::SetServiceStatusObserver(nullptr);
        svc::SetEventLogObserver(nullptr);
    }

    // Call once. The dispatcher call blocks on its own thread until the service's Main returns;
    // its result goes to dispatched_, and ended_ is then set for WaitForEnd to poll.
    void Start() {
        dispatcher_ = std::thread([this] {
            dispatched_ = svc::StartServiceCtrlDispatcher({svc::ServiceTableEntry{
                service_.Name(), [this](const std::vector<std::wstring>& args) { service_.Main(args); }}});
            ended_ = true;
        });
    }
    // Returns false if WaitUntil gives up first. Tests wait for 3 reports: the two start-pending
    // ones plus running.
    bool WaitForReports(std::size_t count) {
        return WaitUntil([&] {
            std::scoped_lock lock(mutex_);
            return reports_.size() >= count;
        });
    }
    bool WaitForEnd() { return WaitUntil([&] { return ended_.load(); }); }
    bool Dispatched() const { return dispatched_.load(); }
    // Each getter returns a copy taken under the lock, so the test compares a stable snapshot
    // while the dispatcher may still be writing.
    std::vector<Report> Reports() {
        std::scoped_lock lock(mutex_);
        return reports_;
    }
    std::vector<std::uint32_t> WaitHints() {
        std::scoped_lock lock(mutex_);
        return waitHints_;
    }
    std::vector<std::string> Events() {
        std::scoped_lock lock(mutex_);
        return events_;
    }

private:
    // Held by reference, so the service must outlive the run.
    TKelvoService& service_;
    std::mutex mutex_;
    std::vector<Report> reports_;
    std::vector<std::uint32_t> waitHints_;
    std::vector<std::string> events_;
    std::thread dispatcher_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> dispatched_{false};
};

// Short names for the states, so the expected rows below stay on a line or two.
constexpr std::uint32_t STOPPED = svc::SERVICE_STOPPED;
constexpr std::uint32_t START = svc::SERVICE_START_PENDING;
constexpr std::uint32_t STOPPING = svc::SERVICE_STOP_PENDING;
constexpr std::uint32_t RUNNING = svc::SERVICE_RUNNING;
constexpr std::uint32_t CONTINUING = svc::SERVICE_CONTINUE_PENDING;
constexpr std::uint32_t PAUSING = svc::SERVICE_PAUSE_PENDING;
constexpr std::uint32_t PAUSED = svc::SERVICE_PAUSED;

struct ControlCase {
    const char* what;
    bool allowPause;
    std::vector<std::uint32_t> controls;  // sent once the service runs
    // Every report of the run, first to last, in order.
    std::vector<Report> expected;
};

// Every run begins START/1, START/2 with no controls accepted, then RUNNING. Interrogate (4) adds
// a repeat of the current report, and a custom code (200) adds none. Stop (1) or shutdown (5)
// gives STOPPING then STOPPED. In the queued row the interrogate is answered while stopping,
// giving a second STOPPING report with checkpoint 1. Pause (2) gives PAUSING then PAUSED; continue
// (3) gives CONTINUING then RUNNING.
TEST(StatusMachine, ReportsOfARunTable) {
    // Accepted controls: stop and shutdown (5), or with pause/continue (7).
    const ControlCase cases[] = {
        {"stop (the service module's run)", false, {1}, {{START, 1, 0}, {START, 2, 0}, {RUNNING, 0, 5},
                                                         {STOPPING, 0, 5}, {STOPPED, 0, 5}}},
        {"shutdown", false, {5}, {{START, 1, 0}, {START, 2, 0}, {RUNNING, 0, 5},
                                  {STOPPING, 0, 5}, {STOPPED, 0, 5}}},
        {"interrogate repeats the state", false, {4, 1}, {{START, 1, 0}, {START, 2, 0}, {RUNNING, 0, 5},
                                                          {RUNNING, 0, 5}, {STOPPING, 0, 5}, {STOPPED, 0, 5}}},
        {"custom code does nothing", false, {200, 1}, {{START, 1, 0}, {START, 2, 0}, {RUNNING, 0, 5},
                                                       {STOPPING, 0, 5}, {STOPPED, 0, 5}}},
        {"controls queued behind the stop are still served", false, {1, 4},
         {{START, 1, 0}, {START, 2, 0}, {RUNNING, 0, 5}, {STOPPING, 0, 5}, {STOPPING, 1, 5}, {STOPPED, 0, 5}}},
        {"pause and continue", true, {2, 3, 1}, {{START, 1, 0}, {START, 2, 0}, {RUNNING, 0, 7},
                                                 {PAUSING, 0, 7}, {PAUSED, 0, 7}, {CONTINUING, 0, 7},
                                                 {RUNNING, 0, 7}, {STOPPING, 0, 7}, {STOPPED, 0, 7}}},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestService service;
        service.SetAllowPause(c.allowPause);
        const int count = static_cast<int>(c.controls.size());
        // The stop waits until every control of the row is in the thread's
        // queue, so that the rows do not depend on timing.
        service.SetOnStop([&service, count](TKelvoService*, bool&) {
            // The result of WaitUntil is ignored: if it gives up, the stop goes on and the row's
            // reports decide the test.
            WaitUntil([&] { return service.delivered.load() >= count; });
        });
        // Declared after the service, so it is destroyed first and joins the dispatcher while the
        // service still exists.
        ServiceRun run(service);
        run.Start();
        // Controls are posted only once RUNNING was reported, so none lands during the start.
        ASSERT_TRUE(run.WaitForReports(3));
        for (std::uint32_t control : c.controls) {
            svc::PostServiceControl(control);
        }
        ASSERT_TRUE(run.WaitForEnd()) << "the service did not stop";
        // The dispatcher call itself must have succeeded, not only the service's Main.
        EXPECT_TRUE(run.Dispatched());
        EXPECT_EQ(run.Reports(), c.expected);
        // Stopping through a control is a normal end, not a failure.
        EXPECT_FALSE(service.Failed());
    }
}

// The wait hint is 5000 ms on each of the five reports: two start-pending, running, stop-pending
// and stopped.
TEST(StatusMachine, EveryReportCarriesTheWaitHint) {
    TestService service;
    ServiceRun run(service);
    run.Start();
    ASSERT_TRUE(run.WaitForReports(3));
    svc::PostServiceControl(svc::SERVICE_CONTROL_STOP);
    ASSERT_TRUE(run.WaitForEnd());
    const auto hints = run.WaitHints();
    ASSERT_EQ(hints.size(), 5u);
    for (std::uint32_t hint : hints) {
        EXPECT_EQ(hint, 5000u);
    }
}

TEST(StatusMachine, AStopPostedBeforeTheServiceRunsIsServed) {
    TestService service;
    ServiceRun run(service);
    // Posted before the dispatcher, the handler and the service thread exist.
    svc::PostServiceControl(svc::SERVICE_CONTROL_STOP);
    run.Start();
    ASSERT_TRUE(run.WaitForEnd()) << "an early stop was lost";
    const auto reports = run.Reports();
    // Only the last report is checked, since how many come before it depends on when the stop is
    // taken up.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, STOPPED);
    EXPECT_FALSE(service.Failed());
}

TEST(StatusMachine, RefusedStartEndsStoppedAndCountsAsFailure) {
    TestService service;
    // A start handler that sets its flag to false refuses the start. No RUNNING report follows,
    // the run ends STOPPED after the two start-pending ones, and Failed turns true. The final
    // report carries 7 because pause was left as constructed.
    service.OnStart = [](TKelvoService*, bool& started) { started = false; };
    ServiceRun run(service);
    run.Start();
    ASSERT_TRUE(run.WaitForEnd());
    EXPECT_EQ(run.Reports(), (std::vector<Report>{{START, 1, 0}, {START, 2, 0}, {STOPPED, 0, 7}}));
    EXPECT_TRUE(service.Failed());
}

// The throwing stop handler is caught and the message goes to the event log. The state returns to
// RUNNING, and the later shutdown still stops the service. An exception on stop does not count as
// the service failing.
TEST(StatusMachine, AFailedStopIsLoggedAndTheStateRestored) {
    TestService service;
    service.SetAllowPause(false);
    service.SetOnStop([](TKelvoService*, bool&) { throw std::runtime_error("boom"); });
    ServiceRun run(service);
    run.Start();
    ASSERT_TRUE(run.WaitForReports(3));
    svc::PostServiceControl(svc::SERVICE_CONTROL_STOP);  // raises: back to running
    svc::PostServiceControl(200);                        // custom: nothing
    svc::PostServiceControl(svc::SERVICE_CONTROL_SHUTDOWN);
    ASSERT_TRUE(run.WaitForEnd());
    EXPECT_EQ(run.Reports(), (std::vector<Report>{{START, 1, 0}, {START, 2, 0}, {RUNNING, 0, 5}, {STOPPING, 0, 5},
                                                  {RUNNING, 0, 5}, {STOPPING, 0, 5}, {STOPPED, 0, 5}}));
    EXPECT_EQ(run.Events(), std::vector<std::string>{"Service failed on stop: boom"});
    EXPECT_FALSE(service.Failed());
}

TEST(StatusMachine, AFailedCustomControlIsLoggedWithItsCode) {
    class Failing : public TestService {
    public:
        // Throws for any custom code. The framework logs the code with the message and keeps
        // running, so the stop that follows still ends the run normally.
        bool DoCustomControl(std::uint32_t) override { throw std::runtime_error("odd"); }
    };
    Failing service;
    ServiceRun run(service);
    run.Start();
    ASSERT_TRUE(run.WaitForReports(3));
    svc::PostServiceControl(130);
    svc::PostServiceControl(svc::SERVICE_CONTROL_STOP);
    ASSERT_TRUE(run.WaitForEnd());
    EXPECT_EQ(run.Events(), std::vector<std::string>{"Service failed in custom message(130): odd"});
    EXPECT_FALSE(service.Failed());
}

TEST(StatusMachine, AnExceptionWhileRunningStopsTheServiceAsFailed) {
    TestService service;
    // An exception from the execute handler ends the run. It is logged as "on execute", the last
    // report is STOPPED, and unlike a failed stop it marks the service as failed.
    service.OnExecute = [](TKelvoService*) { throw std::runtime_error("lost"); };
    ServiceRun run(service);
    run.Start();
    ASSERT_TRUE(run.WaitForEnd());
    EXPECT_EQ(run.Events(), std::vector<std::string>{"Service failed on execute: lost"});
    EXPECT_EQ(run.Reports().back().state, STOPPED);
    EXPECT_TRUE(service.Failed());
}

// The main routine registered as Other asks for a handler under TestService, a name not in the
// dispatch table, and gets handle 0.
TEST(Dispatcher, AMainRoutineOfAnUnknownNameCannotRegister) {
    TestService service;
    // Starts at 99 so that a 0 written by the registration call can be told from an untouched
    // value.
    std::atomic<svc::StatusHandle> handle{99};
    ASSERT_TRUE(svc::StartServiceCtrlDispatcher({svc::ServiceTableEntry{
        L"Other", [&](const std::vector<std::wstring>&) {
            handle = svc::RegisterServiceCtrlHandlerEx(L"TestService", [](auto, auto, auto) { return 0u; });
        }}}));
    EXPECT_EQ(handle.load(), 0u);
    // Nor can the service's Main: it logs and never reports.
    EXPECT_FALSE(svc::SetServiceStatus(0, svc::ServiceStatus{}));
}

// --- installation numbers and the unit file ---------------------------------------

TEST(ServiceNumbers, FromTheServiceProperties) {
    // Service type: 0x10 by default, and interactive adds 0x100 for 0x110. Naming an account turns
    // interactive off again, and the device type gives 1.
    TestService s;
    EXPECT_EQ(s.GetNTKelvoServiceType(), 0x10u);
    s.SetInteractive(true);
    EXPECT_EQ(s.GetNTKelvoServiceType(), 0x110u);
    s.SetServiceStartName(L"someone");  // an account clears Interactive
    EXPECT_FALSE(s.Interactive());
    EXPECT_EQ(s.GetNTKelvoServiceType(), 0x10u);
    s.SetServiceType(stDevice);
    EXPECT_EQ(s.GetNTKelvoServiceType(), 1u);

    // Start-type rows: for a normal service boot and system give 2, as auto does. Boot gives 0
    // only with the device type; manual gives 3 and disabled 4.
    struct StartCase {
        TStartType start;
        TKelvoServiceType type;
        std::uint32_t expected;
    };
    for (const StartCase& c : {StartCase{stBoot, stWin32, 2}, StartCase{stSystem, stWin32, 2},
                               StartCase{stBoot, stDevice, 0}, StartCase{stAuto, stWin32, 2},
                               StartCase{stManual, stWin32, 3}, StartCase{stDisabled, stWin32, 4}}) {
        s.SetStartType(c.start);
        s.SetServiceType(c.type);
        EXPECT_EQ(s.GetNTStartType(), c.expected) << c.start << "/" << c.type;
    }

    // Dependencies form one string of null-terminated names, a group marked by a leading '+',
    // closed by an extra null. That is 3 + 1 + 7 + 1 + 1 = 13 characters, so the expected string
    // is built with an explicit length; the literal alone would stop at the first null.
    EXPECT_EQ(s.GetNTKelvoDependencies(), L"");
    s.Dependencies().Add().Name = L"Net";
    TKelvoDependency& group = s.Dependencies().Add();
    group.Name = L"Group1";
    group.IsGroup = true;
    EXPECT_EQ(s.GetNTKelvoDependencies(), std::wstring(L"Net\0+Group1\0\0", 13));

    // Stop allowed with pause off yields 5.
    s.SetAllowStop(true);
    s.SetAllowPause(false);
    EXPECT_EQ(s.GetNTControlsAccepted(), 5u);
    s.SetOnPause([](TKelvoService*, bool&) {});  // assigning a pause event allows pause
    EXPECT_EQ(s.GetNTControlsAccepted(), 7u);
}

// The path is always wrapped in double quotes, and '%' is doubled because systemd reads it as a
// specifier. '$', ';' and spaces pass unchanged inside the quotes.
TEST(UnitFile, PathsAreQuotedAsSystemdReadsThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/kelvo/Kelvo_Quintar_Interface_Service", "\"/opt/kelvo/Kelvo_Quintar_Interface_Service\""},
        {"/opt/Kelvo Quintar/prog", "\"/opt/Kelvo Quintar/prog\""},
        {"/opt/100%/prog", "\"/opt/100%%/prog\""},  // specifiers
        {"/opt/$HOME/prog", "\"/opt/$HOME/prog\""},  // no variables in a program's path
        {"/opt/a;b/prog", "\"/opt/a;b/prog\""},
    };
    for (const auto& [path, quoted] : cases) {
        EXPECT_EQ(svc::QuoteUnitPath(path), quoted) << path;
    }
}

// The configuration the service module installs, shared by the unit file tests; each test copies
// it and changes one part.
svc::ServiceConfig ModuleConfig() {
    svc::ServiceConfig config;
    config.name = L"Kelvo_Quintar_Interface";
    config.displayName = L"Kelvo_Quintar_Interface";
    config.serviceType = svc::SERVICE_WIN32_OWN_PROCESS;
    config.startType = svc::SERVICE_AUTO_START;
    config.errorControl = svc::SERVICE_ERROR_NORMAL;
    config.binaryPath = "/opt/kelvo/Kelvo_Quintar_Interface_Service";
    config.writableFolders = {"/var/log/kelvo-quintar", "/var/lib/KELVO"};
    return config;
}

// The whole expected unit: network-online ordering, Type=notify, the sandbox lines, and one
// ReadWritePaths per writable folder with a leading '-' inside the quotes, which lets systemd
// start when the folder is missing. The [Install] section is there because the start type is
// automatic.
TEST(UnitFile, TheServiceModulesUnit) {
    std::string text;
    ASSERT_TRUE(svc::BuildUnitFileText(ModuleConfig(), text).ok);
    EXPECT_EQ(text,
              "[Unit]\n"
              "Description=Kelvo_Quintar_Interface\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "\n[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/kelvo/Kelvo_Quintar_Interface_Service\"\n"
              "Restart=on-failure\n"
              "SupplementaryGroups=dialout\n"
              "NoNewPrivileges=yes\n"
              "LimitNOFILE=65536\n"
              "ProtectSystem=strict\n"
              "ProtectHome=read-only\n"
              "PrivateTmp=yes\n"
              "ProtectKernelTunables=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectKernelLogs=yes\n"
              "ProtectControlGroups=yes\n"
              "ProtectHostname=yes\n"
              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
              "RestrictNamespaces=yes\n"
              "RestrictRealtime=yes\n"
              "RestrictSUIDSGID=yes\n"
              "LockPersonality=yes\n"
              "MemoryDenyWriteExecute=yes\n"
              "SystemCallArchitectures=native\n"
              "SystemCallFilter=@system-service\n"
              "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH\n"
              "UMask=0027\n"
              "ReadWritePaths=\"-/var/log/kelvo-quintar\"\n"
              "ReadWritePaths=\"-/var/lib/KELVO\"\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
    // What would shut the serial ports out is never there.
    for (const char* absent : {"PrivateDevices", "ProtectClock", "DeviceAllow", "DevicePolicy"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
}

// Demand start drops the [Install] section, and the account becomes User=. A plain dependency
// becomes Requires= and After= on its .service unit, while a group dependency leaves no trace.
TEST(UnitFile, StartTypeAccountAndDependencies) {
    svc::ServiceConfig manual = ModuleConfig();
    manual.startType = svc::SERVICE_DEMAND_START;
    manual.account = L"kelvo";
    manual.dependencies = {{L"Net", false}, {L"SomeGroup", true}};
    std::string text;
    ASSERT_TRUE(svc::BuildUnitFileText(manual, text).ok);
    EXPECT_EQ(text.find("[Install]"), std::string::npos) << "a manual service is not enabled";
    EXPECT_NE(text.find("User=kelvo\n"), std::string::npos);
    EXPECT_NE(text.find("Requires=Net.service\nAfter=Net.service\n"), std::string::npos);
    EXPECT_EQ(text.find("SomeGroup"), std::string::npos);
}

// A folder with a space and a percent sign appears both as an environment entry and as a writable
// path, each quoted whole with '%' doubled.
TEST(UnitFile, FoldersNamedAtInstallationReachTheServiceAndItsSandbox) {
    svc::ServiceConfig config = ModuleConfig();
    config.writableFolders = {"/srv/kelvo trace 100%"};
    config.environment = {{"KELVO_TRACE_FOLDER", "/srv/kelvo trace 100%"}};
    std::string text;
    ASSERT_TRUE(svc::BuildUnitFileText(config, text).ok);
    EXPECT_NE(text.find("Environment=\"KELVO_TRACE_FOLDER=/srv/kelvo trace 100%%\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ReadWritePaths=\"-/srv/kelvo trace 100%%\"\n"), std::string::npos) << text;
}

// Each case refused with systemd's own reason: a unit file cannot carry it,
// or systemd would not run it.
TEST(UnitFile, RefusesWhatSystemdCannotTakeAsItStands) {
    const char* badPaths[] = {
        "/opt/kelvo\n[Service]\nExecStartPre=/bin/evil",  // a line of its own
        "relative/prog", "",                              // not absolute
        "/opt/\x7f", "/opt/a\tb/prog",                     // control characters
        "/opt/a\"b/prog", "/opt/a'b/prog", "/opt/a\\b/prog",  // "special characters"
        "/opt/\xff\xfe/prog", "/opt/\xc3/prog",           // not UTF-8
    };
    // Each bad path is tried as the program, as an extra writable folder and as an environment
    // value, and all three must be refused. The program case must also give error 22 with its
    // system text.
    for (const char* path : badPaths) {
        SCOPED_TRACE(::testing::PrintToString(std::string(path)));
        svc::ServiceConfig program = ModuleConfig();
        program.binaryPath = path;
        std::string text;
        const svc::ScmResult result = svc::BuildUnitFileText(program, text);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "System Error.  Code: 22.\nInvalid argument");
        svc::ServiceConfig folder = ModuleConfig();
        folder.writableFolders.push_back(path);
        EXPECT_FALSE(svc::BuildUnitFileText(folder, text).ok);
        svc::ServiceConfig variable = ModuleConfig();
        variable.environment = {{"KELVO_TRACE_FOLDER", path}};
        EXPECT_FALSE(svc::BuildUnitFileText(variable, text).ok);
    }
    // A service name holding "../" is refused as well.
    svc::ServiceConfig badName = ModuleConfig();
    badName.name = L"../evil";
    std::string text;
    EXPECT_FALSE(svc::BuildUnitFileText(badName, text).ok);
}

// The written unit as systemd reads it: for program paths we accept, the
// unit verifies without a word; for those we refuse, systemd refuses the
// path too (so the refusal takes nothing away).
struct SystemdPathCase {
    // Names the instance in test output.
    const char* what;
    // Relative to the temporary folder; the program is copied inside it.
    const char* folder;  // holding a real program
    // Whether BuildUnitFileText must accept the path.
    bool accepted;
};

class UnitSystemdReads : public ::testing::TestWithParam<SystemdPathCase> {};

// Puts a real executable, a copy of /bin/true, under the row's folder so that verify finds the
// program. The same folder also serves as the writable path and the environment value.
TEST_P(UnitSystemdReads, AsWeWroteIt) {
    const SystemdPathCase& c = GetParam();
    TempFolder temp;
    const fs::path program = temp.Path() / c.folder / "Kelvo_Quintar_Interface_Service";
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/true", program);
    svc::ServiceConfig config = ModuleConfig();
    config.binaryPath = program.string();
    config.writableFolders.push_back(program.parent_path().string());
    config.environment = {{"KELVO_TRACE_FOLDER", program.parent_path().string()}};
    std::string text;
    const bool built = svc::BuildUnitFileText(config, text).ok;
    // The builder must agree with the row before systemd is asked anything.
    ASSERT_EQ(built, c.accepted);
    if (!built) {
        // The line as a plain C-escaped quote would give it.
        std::string escaped;
        // Only '"' and '\\' are escaped, giving the line systemd would get had the refused path
        // been let through, so systemd's own verdict on it can be checked.
        for (char ch : config.binaryPath) {
            if (ch == '"' || ch == '\\') escaped += '\\';
            escaped += ch;
        }
        text = "[Unit]\nDescription=x\n[Service]\nExecStart=\"" + escaped + "\"\n";
    }
    WriteFile(temp.Path() / "Kelvo_Quintar_Interface.service", text);
    AnalyzeResult result;
    // A false return from the helper skips the case, showing its output.
    if (!SystemdAnalyze({"verify", "--man=no"}, temp.Path() / "Kelvo_Quintar_Interface.service", result)) {
        GTEST_SKIP() << result.output;
    }
    // An accepted path must verify with exit code 0 and not one line of output. A refused one
    // passes if systemd either exits nonzero or prints anything.
    if (c.accepted) {
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, "") << text;
    } else {
        EXPECT_TRUE(result.exitCode != 0 || !result.output.empty()) << "systemd takes " << text;
    }
}

// Each instance is named by its what field. The utf8 folder is written as two literals because a
// hex escape would otherwise take the following 'b' into itself.
INSTANTIATE_TEST_SUITE_P(
    Paths, UnitSystemdReads,
    ::testing::Values(SystemdPathCase{"plain", "opt/kelvo", true},
                      SystemdPathCase{"spaces_and_percent", "Kelvo 100% Quintar", true},
                      SystemdPathCase{"dollar", "x$HOME", true}, SystemdPathCase{"dollar_braces", "x${HOME}y", true},
                      SystemdPathCase{"semicolon", "a;b", true},
                      SystemdPathCase{"utf8", "\xc3\x9c" "bung", true},
                      SystemdPathCase{"double_quote", "q\"x", false}, SystemdPathCase{"apostrophe", "q'x", false},
                      SystemdPathCase{"backslash", "b\\x", false},
                      SystemdPathCase{"not_utf8", "\xff", false}),
    [](const ::testing::TestParamInfo<SystemdPathCase>& info) { return std::string(info.param.what); });

// SecurityExposure returns a negative value with the reason in why when no score can be had, and
// the test is then skipped. Otherwise the built unit must score under 4.
TEST(UnitFile, SystemdScoresTheSandboxBelowFour) {
    TempFolder temp;
    svc::ServiceConfig config = ModuleConfig();
    config.binaryPath = "/bin/true";
    std::string text;
    ASSERT_TRUE(svc::BuildUnitFileText(config, text).ok);
    WriteFile(temp.Path() / "Kelvo_Quintar_Interface.service", text);
    std::string why;
    const double exposure = SecurityExposure(temp.Path() / "Kelvo_Quintar_Interface.service", why);
    if (exposure < 0) {
        GTEST_SKIP() << why;
    }
    EXPECT_LT(exposure, 4.0) << text;
}

// --- trace files ---------------------------------------------------------------------

class TraceFiles : public ::testing::Test {
protected:
    // Each test points the trace folder at its own temporary folder and clears the variable after,
    // so TraceFile writes nowhere else.
    void SetUp() override { setenv("KELVO_TRACE_FOLDER", temp_.Path().c_str(), 1); }
    void TearDown() override { unsetenv("KELVO_TRACE_FOLDER"); }
    TempFolder temp_;
};

// An existing file is appended to, not replaced, and each WriteLine ends in CR LF.
TEST_F(TraceFiles, AppendsLinesWithCrLf) {
    WriteFile(temp_.Path() / "svclog.txt", "earlier\r\n");
    {
        // Scoped so that the writer is gone before the file is read.
        svc::TraceFile trace("svclog.txt");
        ASSERT_TRUE(trace.IsOpen());
        trace.WriteLine("ServiceController: 1");
        trace.WriteLine("Device arrived: ttyUSB0");
    }
    EXPECT_EQ(ReadFile(temp_.Path() / "svclog.txt"), "earlier\r\nServiceController: 1\r\nDevice arrived: ttyUSB0\r\n");
}

// A missing folder is not created. A name that is a link, whether to a file or dangling, is not
// opened, and neither the link's target nor the dangling name's target is touched.
TEST_F(TraceFiles, NothingWithoutTheFolderOrThroughALinkOrIntoAFifo) {
    setenv("KELVO_TRACE_FOLDER", (temp_.Path() / "missing").c_str(), 1);
    {
        svc::TraceFile trace("log.txt");
        EXPECT_FALSE(trace.IsOpen());
        trace.WriteLine("lost");  // does nothing
    }
    EXPECT_FALSE(fs::exists(temp_.Path() / "missing"));

    setenv("KELVO_TRACE_FOLDER", temp_.Path().c_str(), 1);
    WriteFile(temp_.Path() / "target", "keep");
    fs::create_symlink(temp_.Path() / "target", temp_.Path() / "log.txt");
    EXPECT_FALSE(svc::TraceFile("log.txt").IsOpen());
    fs::create_symlink(temp_.Path() / "dangling", temp_.Path() / "svclog.txt");
    EXPECT_FALSE(svc::TraceFile("svclog.txt").IsOpen());
    EXPECT_FALSE(fs::exists(temp_.Path() / "dangling"));
    EXPECT_EQ(ReadFile(temp_.Path() / "target"), "keep");

    // A FIFO without a reader must not hang the service.
    ASSERT_EQ(mkfifo((temp_.Path() / "fifo.txt").c_str(), 0600), 0);
    EXPECT_FALSE(svc::TraceFile("fifo.txt").IsOpen());
}

}  // namespace

// --- systemd's status line ------------------------------------------------------

namespace {

// NOTIFY_SOCKET pointed at a socket of the test for its life.
class NotifyTarget {
public:
    // NOTIFY_SOCKET holds the test socket's address for the life of the object. The destructor
    // also empties the activity text, so the next test starts without one.
    NotifyTarget() : socket_(temp_.Path()) { setenv("NOTIFY_SOCKET", socket_.Address().c_str(), 1); }
    ~NotifyTarget() {
        unsetenv("NOTIFY_SOCKET");
        svc::SetServiceActivity("");
    }
    NotifySocket& Socket() { return socket_; }

private:
    // Declared before socket_ so that the folder exists when the socket is made in it, and
    // outlives the socket on destruction.
    TempFolder temp_;
    NotifySocket socket_;
};

}  // namespace

// Setting the activity sends STATUS= at once. A RUNNING report then carries READY=1 with the same
// text, while stop-pending gives STOPPING=1 with the fixed text Stopping. Once the activity is
// empty, RUNNING falls back to Running.
TEST(ServiceActivity, GoesToSystemdAtOnceAndWithEveryRunningReport) {
    NotifyTarget target;
    svc::SetServiceActivity("Serving 2 ports: ttyUSB0, ttyUSB1");
    ASSERT_TRUE(target.Socket().WaitForLine("STATUS=Serving 2 ports: ttyUSB0, ttyUSB1"));
    EXPECT_EQ(svc::ServiceActivity(), "Serving 2 ports: ttyUSB0, ttyUSB1");
    svc::ServiceStatus status{};
    status.dwCurrentState = svc::SERVICE_RUNNING;
    EXPECT_EQ(svc::NotifyTextOfStatus(status), "READY=1\nSTATUS=Serving 2 ports: ttyUSB0, ttyUSB1");
    status.dwCurrentState = svc::SERVICE_STOP_PENDING;
    EXPECT_EQ(svc::NotifyTextOfStatus(status), "STOPPING=1\nSTATUS=Stopping");

    // Text from outside (a port name, a server's answer) cannot add lines to
    // the notification, nor grow it without end; a cut never splits a letter.
    svc::SetServiceActivity("Waiting\nREADY=1");
    // The newline became '?', so READY=1 stays part of the status text instead of a line of its
    // own.
    ASSERT_TRUE(target.Socket().WaitForLine("STATUS=Waiting?READY=1"));
    // 399 'a', a two-byte letter, then 1000 'b'; the kept text ends before the letter rather than
    // holding half of it.
    const std::string longText = std::string(399, 'a') + "\xC3\xBC" + std::string(1000, 'b');
    svc::SetServiceActivity(longText);
    EXPECT_EQ(svc::ServiceActivity(), std::string(399, 'a'));

    svc::SetServiceActivity("");
    status.dwCurrentState = svc::SERVICE_RUNNING;
    EXPECT_EQ(svc::NotifyTextOfStatus(status), "READY=1\nSTATUS=Running");
}

// systemd not reading its socket must never hold up the main thread: a full
// socket drops the report.
TEST(ServiceActivity, AFullSocketDropsTheReportInsteadOfWaiting) {
    NotifyTarget target;
    // A nonblocking datagram socket fills the test's socket until sending fails, so the next
    // report finds no room.
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(filler, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = target.Socket().Address();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const std::string datagram(1024, 'x');
    int sent = 0;
    // With MSG_DONTWAIT the loop ends at the first refused datagram instead of blocking.
    while (sendto(filler, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) > 0) {
        ++sent;
    }
    close(filler);
    // At least one datagram must have gone in, or the socket was never filled and the test shows
    // nothing.
    ASSERT_GT(sent, 0);
    svc::SetServiceActivity("Serving 1 port: ttyUSB0");  // returns at once
    // The text is kept even though its report was dropped.
    EXPECT_EQ(svc::ServiceActivity(), "Serving 1 port: ttyUSB0");
}
