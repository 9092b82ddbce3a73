// The service framework: status machine, control queue, event logger,
// installation and the run of the services.
#include "service/KelvoSvcMgr.h"

#include <cstdio>
#include <exception>

#include "platform/log/Log.h"
#include "platform/service/CommandLine.h"
#include "platform/service/UnitInstaller.h"
#include "platform/text/Text.h"

// While this is null, ServiceTableMain ignores every service start the dispatcher makes.
TKelvoServiceApplication* Application = nullptr;

namespace {

// Codes 1 to 5 have names in ControlActionNames, at index code minus 1. Other codes are reported
// as custom messages.
constexpr std::uint32_t FirstNamedControl = 1;
constexpr std::uint32_t LastNamedControl = 5;

std::wstring Widen(const std::string& text) { return Utf8ToWide(text); }

std::string ExceptionMessage(const std::exception& e) { return e.what(); }

// FailedOn("start", "boom") gives "Service failed on start: boom".
std::wstring FailedOn(const char* action, const std::string& message) {
    return Widen(std::string("Service failed on ") + action + ": " + message);
}

// The four pending states. ReportStatus raises the checkpoint only while one of them repeats.
bool IsPending(TCurrentStatus status) {
    return status == csStartPending || status == csStopPending || status == csContinuePending ||
           status == csPausePending;
}

// The last part of the program's path: the event source of the application.
std::wstring ProgramFileName(char** argv) {
    // When ProgramPath is empty, argv[0] is used. The text after the last '/' is returned, or all
    // of it when there is no slash: "/opt/kelvo/svc" gives "svc".
    std::string path = svc::ProgramPath();
    if (path.empty() && argv != nullptr && argv[0] != nullptr) {
        path = argv[0];
    }
    const std::size_t slash = path.find_last_of('/');
    return Widen(slash == std::string::npos ? path : path.substr(slash + 1));
}

// Replaces the first two "%s", in order. For example, "Service \"%s\" failed to install with
// error: \"%s\"" with X and E gives Service "X" failed to install with error: "E".
std::string Format(const char* pattern, const std::string& first, const std::string& second) {
    // Patterns of the form: text %s text %s text.
    std::string out;
    const std::string p = pattern;
    const std::size_t a = p.find("%s");
    const std::size_t b = p.find("%s", a + 2);
    out = p.substr(0, a) + first + p.substr(a + 2, b - a - 2) + second + p.substr(b + 2);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// TKelvoEventLogger

TKelvoEventLogger::TKelvoEventLogger(std::wstring name) : FName(std::move(name)) {}

TKelvoEventLogger::~TKelvoEventLogger() {
    // The source is registered only on the first message, so a logger that never logged has
    // nothing to release.
    if (FEventLog != 0) {
        svc::DeregisterEventSource(FEventLog);
    }
}

void TKelvoEventLogger::LogMessage(const std::wstring& message, std::uint32_t eventType, std::uint16_t category,
                                   std::uint32_t id) {
    // Registration is lazy. eventType is narrowed to 16 bits for ReportEvent.
    if (FEventLog == 0) {
        FEventLog = svc::RegisterEventSource(FName);
    }
    svc::ReportEvent(FEventLog, static_cast<std::uint16_t>(eventType), category, id, message);
    // Also on standard error, so a run by hand shows its failures.
    LogError(WideToUtf8(FName) + ": " + WideToUtf8(message));
}

// ---------------------------------------------------------------------------
// TKelvoServiceThread

TKelvoServiceThread::TKelvoServiceThread(TKelvoService* service) : FService(service) {
    // This name appears in the log line when Execute throws.
    SetName("service thread");
}

TKelvoServiceThread::~TKelvoServiceThread() {
    // Only reached with the thread still running when its service is torn
    // down early: wake it wherever it waits.
    Terminate();
    FQueue.Post(svc::WM_QUIT, 0, 0);
    WaitFor();
}

void TKelvoServiceThread::PostThreadMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    FQueue.Post(message, wParam, lParam);
}

// Runs on the service thread from DoPause. It blocks until a message is waiting in the queue, so
// controls are not taken while paused, and FSuspended reads true for that span.
void TKelvoServiceThread::Suspend() {
    FSuspended.store(true);
    FQueue.WaitForMessage();
    FSuspended.store(false);
}

// Start phase: a throw, or OnStart clearing started, marks the service failed and returns without
// csRunning. Run phase: OnExecute runs if set, otherwise the blocking control loop runs.
void TKelvoServiceThread::Execute() {
    // The queue exists from construction: controls posted from now on wait in it.
    try {
        FService->SetStatus(csStartPending);
        bool started = true;
        if (FService->OnStart) {
            FService->OnStart(FService, started);
        }
        if (!started) {
            FService->MarkFailed();
            return;
        }
    } catch (const std::exception& e) {
        FService->LogMessage(FailedOn("start", ExceptionMessage(e)));
        FService->MarkFailed();
        return;
    } catch (...) {
        FService->LogMessage(FailedOn("start", ""));
        FService->MarkFailed();
        return;
    }
    try {
        FService->SetStatus(csRunning);
        if (FService->OnExecute) {
            FService->OnExecute(FService);
        } else {
            ProcessRequests(true);
        }
        // Drains controls still queued once execution has ended, without waiting, such as a stop
        // posted late.
        ProcessRequests(false);
    } catch (const std::exception& e) {
        FService->LogMessage(FailedOn("execute", ExceptionMessage(e)));
        FService->MarkFailed();
    } catch (...) {
        FService->LogMessage(FailedOn("execute", ""));
        FService->MarkFailed();
    }
}

void TKelvoServiceThread::ProcessRequests(bool waitForMessage) {
    for (;;) {
        // Only the blocking mode stops on Terminate. The draining mode reads until the queue is
        // empty.
        if (Terminated() && waitForMessage) {
            return;
        }
        svc::ThreadMessage message;
        if (waitForMessage) {
            if (!FQueue.Get(message)) {
                return;  // WM_QUIT
            }
        } else if (!FQueue.Peek(message)) {
            return;
        }
        if (message.message != WM_SERVICE_CONTROL) {
            continue;  // no window lives on this thread: nothing to dispatch to
        }
        // The status before the control is kept. A refused stop, for example, moves from csRunning
        // to csStopPending and back to csRunning. An exception that is not a std::exception leaves
        // this loop and is caught in Execute, which marks the service failed.
        const TCurrentStatus before = FService->Status();
        const auto code = static_cast<std::uint32_t>(message.wParam);
        try {
            bool done = true;
            switch (code) {
            case svc::SERVICE_CONTROL_STOP: done = FService->DoStop(); break;
            case svc::SERVICE_CONTROL_PAUSE: done = FService->DoPause(); break;
            case svc::SERVICE_CONTROL_CONTINUE: done = FService->DoContinue(); break;
            case svc::SERVICE_CONTROL_INTERROGATE: FService->DoInterrogate(); break;
            case svc::SERVICE_CONTROL_SHUTDOWN: FService->DoShutdown(); break;
            default: done = FService->DoCustomControl(code); break;
            }
            if (!done) {
                FService->SetStatus(before);
            }
        } catch (const std::exception& e) {
            // A failing shutdown keeps csStopPending, which DoShutdown has already set. Every
            // other failing control has its earlier status restored.
            if (code != svc::SERVICE_CONTROL_SHUTDOWN) {
                FService->SetStatus(before);
            }
            if (code >= FirstNamedControl && code <= LastNamedControl) {
                FService->LogMessage(FailedOn(ControlActionNames[code - 1], ExceptionMessage(e)));
            } else {
                FService->LogMessage(Widen("Service failed in custom message(" + std::to_string(code) +
                                           "): " + ExceptionMessage(e)));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// TKelvoService

TKelvoService::TKelvoService(TKelvoServiceApplication* owner, std::wstring name)
    : FOwner(owner), FName(std::move(name)), FDependencies(std::make_unique<TKelvoDependencies>(this)) {}

// The thread is taken out under the lock but destroyed outside it. Joining while holding
// FThreadLock would block any call that needs the lock, such as Terminated from the thread's
// handlers.
TKelvoService::~TKelvoService() {
    std::unique_ptr<TKelvoServiceThread> thread;
    {
        std::scoped_lock lock(FThreadLock);
        thread = std::move(FServiceThread);
    }
    thread.reset();  // stops and joins a thread still running
}

// An interactive service and an account are kept apart. Setting interactive clears the account,
// and a non-empty password or start name below clears interactive.
void TKelvoService::SetInteractive(bool value) {
    FInteractive = value;
    if (value) {
        FPassword.clear();
        FServiceStartName.clear();
    }
}

void TKelvoService::SetPassword(std::wstring value) {
    FPassword = std::move(value);
    if (!FPassword.empty()) {
        FInteractive = false;
    }
}

void TKelvoService::SetServiceStartName(std::wstring value) {
    FServiceStartName = std::move(value);
    if (!FServiceStartName.empty()) {
        FInteractive = false;
    }
}

// Setting a handler also makes GetNTControlsAccepted offer the control. A continue handler enables
// pause as well.
void TKelvoService::SetOnStop(TStopEvent handler) {
    FOnStop = std::move(handler);
    FAllowStop = true;
}

void TKelvoService::SetOnPause(TPauseEvent handler) {
    FOnPause = std::move(handler);
    FAllowPause = true;
}

void TKelvoService::SetOnContinue(TContinueEvent handler) {
    FOnContinue = std::move(handler);
    FAllowPause = true;
}

// With no service thread, this reads false.
bool TKelvoService::Terminated() const {
    std::scoped_lock lock(FThreadLock);
    return FServiceThread != nullptr && FServiceThread->Terminated();
}

// Arguments are appended to FParams. If handler registration fails, the system message is logged
// and the service is marked failed without a thread. Otherwise DoStart blocks here until the
// thread has ended.
void TKelvoService::Main(const std::vector<std::wstring>& args) {
    for (const std::wstring& arg : args) {
        FParams.push_back(arg);
    }
    FStatusHandle = svc::RegisterServiceCtrlHandlerEx(FName, GetServiceController());
    if (FStatusHandle == 0) {
        LogMessage(Widen(svc::SysErrorMessage(svc::GetLastServiceError())));
        MarkFailed();
        return;
    }
    DoStart();
}

// Controls that arrived before the thread existed are posted in arrival order before Start, so
// none is lost. Start is not checked: WaitFor returns at once for a thread never started.
// csStopped is always reported last, even after a failure.
void TKelvoService::DoStart() {
    try {
        SetStatus(csStartPending);
        TKelvoServiceThread* thread = nullptr;
        {
            std::scoped_lock lock(FThreadLock);
            FServiceThread = std::make_unique<TKelvoServiceThread>(this);
            thread = FServiceThread.get();
            for (std::uint32_t code : FPendingControls) {
                thread->PostThreadMessage(WM_SERVICE_CONTROL, code, 0);
            }
            FPendingControls.clear();
        }
        thread->Start();
        thread->WaitFor();
    } catch (const std::exception& e) {
        LogMessage(FailedOn("execute", ExceptionMessage(e)));
        MarkFailed();
    } catch (...) {
        LogMessage(FailedOn("execute", ""));
        MarkFailed();
    }
    {
        std::unique_ptr<TKelvoServiceThread> ended;
        {
            std::scoped_lock lock(FThreadLock);
            ended = std::move(FServiceThread);
        }
        ended.reset();
    }
    SetStatus(csStopped);
}

// A stop handler may veto by clearing stopped. Only an accepted stop sets Terminate, which the
// blocking loop sees on its next pass.
bool TKelvoService::DoStop() {
    SetStatus(csStopPending);
    bool stopped = true;
    if (FOnStop) {
        FOnStop(this, stopped);
    }
    if (stopped && FServiceThread) {
        FServiceThread->Terminate();
    }
    return stopped;
}

// After csPaused is reported, the service thread blocks in Suspend and returns only once another
// control is posted, such as a continue.
bool TKelvoService::DoPause() {
    SetStatus(csPausePending);
    bool paused = true;
    if (FOnPause) {
        FOnPause(this, paused);
    }
    if (paused) {
        SetStatus(csPaused);
        if (FServiceThread) {
            FServiceThread->Suspend();
        }
    }
    return paused;
}

// No resume is needed here, because the thread woke when this control was posted.
bool TKelvoService::DoContinue() {
    SetStatus(csContinuePending);
    bool continued = true;
    if (FOnContinue) {
        FOnContinue(this, continued);
    }
    if (continued) {
        SetStatus(csRunning);
    }
    return continued;
}

void TKelvoService::DoInterrogate() { ReportStatus(); }

// Terminate is set even when OnShutdown throws, and the exception is then passed on to the loop,
// which logs it.
void TKelvoService::DoShutdown() {
    SetStatus(csStopPending);
    try {
        if (OnShutdown) {
            OnShutdown(this);
        }
    } catch (...) {
        if (FServiceThread) {
            FServiceThread->Terminate();
        }
        throw;
    }
    if (FServiceThread) {
        FServiceThread->Terminate();
    }
}

// The base class accepts every custom code without doing anything.
bool TKelvoService::DoCustomControl(std::uint32_t /*ctrlCode*/) { return true; }

// If a control arrives after DoStart has released the thread, it is stored in FPendingControls and
// never read.
void TKelvoService::Controller(std::uint32_t ctrlCode) {
    std::scoped_lock lock(FThreadLock);
    if (!FServiceThread) {
        // Before the thread exists the control waits for it; after it has
        // ended nothing will read it.
        FPendingControls.push_back(ctrlCode);
        return;
    }
    // A paused (suspended) thread wakes on this message.
    FServiceThread->PostThreadMessage(WM_SERVICE_CONTROL, ctrlCode, 0);
}

// The logger is made on first use, under the service's name.
void TKelvoService::LogMessage(const std::wstring& message, std::uint32_t eventType, std::uint16_t category,
                               std::uint32_t id) {
    if (!FEventLogger) {
        FEventLogger = std::make_unique<TKelvoEventLogger>(FName);
    }
    FEventLogger->LogMessage(message, eventType, category, id);
}

void TKelvoService::SetStatus(TCurrentStatus value) {
    FStatus = value;
    ReportStatus();
}

// The reported state is the enum value plus one, so the enum order must match the states. Controls
// are refused while start is pending. A service-specific error code takes precedence over the
// system code.
void TKelvoService::ReportStatus() {
    svc::ServiceStatus status;
    status.dwServiceType = GetNTKelvoServiceType();
    status.dwCurrentState = static_cast<std::uint32_t>(FStatus) + 1;
    status.dwControlsAccepted = FStatus == csStartPending ? 0 : GetNTControlsAccepted();
    status.dwWin32ExitCode = FErrCode != 0 ? svc::ERROR_SERVICE_SPECIFIC_ERROR : FWin32ErrorCode;
    status.dwServiceSpecificExitCode = FErrCode;
    // Reporting csStartPending twice in a row gives checkpoints 0 and then 1. Any other state, or
    // a different pending state, resets the checkpoint to 0.
    if (IsPending(FStatus) && FStatus == FLastReported) {
        ++FCheckPoint;
    } else {
        FCheckPoint = 0;
    }
    status.dwCheckPoint = FCheckPoint;
    FLastReported = FStatus;
    status.dwWaitHint = static_cast<std::uint32_t>(FWaitHint);
    if (!svc::SetServiceStatus(FStatusHandle, status)) {
        LogMessage(Widen(svc::SysErrorMessage(svc::GetLastServiceError())));
    }
}

// Device and file-system services map directly. Otherwise the type is own-process, plus
// interactive when set; with more than one service, share-process replaces own-process.
std::uint32_t TKelvoService::GetNTKelvoServiceType() const {
    switch (FServiceType) {
    case stDevice: return svc::SERVICE_KERNEL_DRIVER;
    case stFileSystem: return svc::SERVICE_FILE_SYSTEM_DRIVER;
    case stWin32: break;
    }
    std::uint32_t type = svc::SERVICE_WIN32_OWN_PROCESS;
    if (FInteractive) {
        type |= svc::SERVICE_INTERACTIVE_PROCESS;
    }
    if (FOwner != nullptr && FOwner->ServiceCount() > 1) {
        type = (type & ~svc::SERVICE_WIN32_OWN_PROCESS) | svc::SERVICE_WIN32_SHARE_PROCESS;
    }
    return type;
}

std::uint32_t TKelvoService::GetNTStartType() const {
    // Boot and system start are kept only for device services; any other service gets auto start.
    // All other start types are cast directly, so their enum values must equal the system numbers.
    if ((FStartType == stBoot || FStartType == stSystem) && FServiceType != stDevice) {
        return svc::SERVICE_AUTO_START;
    }
    return static_cast<std::uint32_t>(FStartType);
}

std::uint32_t TKelvoService::GetNTErrorSeverity() const { return static_cast<std::uint32_t>(FErrorSeverity); }

// A double-null-terminated list with groups prefixed by '+'. "net" and group "G" give
// "net\0+G\0\0". No dependencies give an empty string with no terminator.
std::wstring TKelvoService::GetNTKelvoDependencies() const {
    if (FDependencies->Count() == 0) {
        return {};
    }
    std::wstring text;
    for (int i = 0; i < FDependencies->Count(); ++i) {
        const TKelvoDependency& item = FDependencies->GetItem(i);
        if (item.IsGroup) {
            text += L'+';
        }
        text += item.Name;
        text += L'\0';
    }
    text += L'\0';
    return text;
}

std::uint32_t TKelvoService::GetNTControlsAccepted() const {
    // Shutdown is always accepted. Stop and pause/continue are added only once their handlers are
    // set.
    std::uint32_t accepted = svc::SERVICE_ACCEPT_SHUTDOWN;
    if (FAllowStop) {
        accepted |= svc::SERVICE_ACCEPT_STOP;
    }
    if (FAllowPause) {
        accepted |= svc::SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
    return accepted;
}

// ---------------------------------------------------------------------------
// Messages and switches

void ShowInstallMessage(const std::string& text, TMessageKind kind) {
    // Errors go to standard error and everything else to standard output. Each is flushed at once.
    std::FILE* out = kind == TMessageKind::Error ? stderr : stdout;
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

void ShowException(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

// args[0] is skipped. A match needs '-' or '/' followed by the name in any ASCII case at exact
// length, so "-installx" and "--install" do not match.
bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() == name.size() + 1 && (arg[0] == '-' || arg[0] == '/') &&
            EqualsIgnoreCaseAscii(std::string_view(arg).substr(1), name)) {
            return true;
        }
    }
    return false;
}

namespace {

constexpr std::string_view kSwitches[] = {"INSTALL", "UNINSTALL", "SILENT"};

// Wraps the single argument behind an empty first entry, because HasSwitch skips index 0. Returns
// 1 for a known switch and 0 otherwise.
std::size_t TakesSwitch(const std::vector<std::string>& args, std::size_t at) {
    for (const std::string_view name : kSwitches) {
        if (HasSwitch({"", args[at]}, name)) return 1;
    }
    return 0;
}

}  // namespace

svc::CommandLineReading ReadServiceCommandLine(const std::vector<std::string>& args) {
    svc::CommandLineReading reading = svc::ReadCommandLineWith(args, TakesSwitch);
    // SILENT only quiets an installation or removal: alone it is a mistake.
    if (reading.Asks == svc::CommandLineAsks::Run && HasSwitch(args, "SILENT") && !HasSwitch(args, "INSTALL") &&
        !HasSwitch(args, "UNINSTALL")) {
        reading = {svc::CommandLineAsks::Refused, "-SILENT goes only with -INSTALL or -UNINSTALL"};
    }
    return reading;
}

TCommandLine ReadCommandLine(const std::vector<std::string>& args) {
    switch (ReadServiceCommandLine(args).Asks) {
        case svc::CommandLineAsks::Help:
            return TCommandLine::Help;
        case svc::CommandLineAsks::Version:
            return TCommandLine::Version;
        case svc::CommandLineAsks::Refused:
            return TCommandLine::Usage;
        case svc::CommandLineAsks::Run:
            break;
    }
    // If both switches pass the reading, INSTALL is checked first and wins.
    if (HasSwitch(args, "INSTALL")) return TCommandLine::Install;
    if (HasSwitch(args, "UNINSTALL")) return TCommandLine::Uninstall;
    return TCommandLine::Service;
}

std::string CommandLineFault(const std::vector<std::string>& args) { return ReadServiceCommandLine(args).Fault; }

std::string UsageText(std::string_view programName) {
    return svc::UsageTextOf(programName, "[-INSTALL | -UNINSTALL] [-SILENT]",
                            {{"(no switch)", "run the service in the foreground (as systemd starts it)"},
                             {"-INSTALL", "write and enable the systemd unit (as root); starts nothing"},
                             {"-UNINSTALL", "disable and remove the unit (as root); stops nothing"},
                             {"-SILENT", "with -INSTALL or -UNINSTALL: no success message"}},
                            "A switch begins with '-' or '/' and may be written in any case (/install).\n");
}

// ---------------------------------------------------------------------------
// Installation

void InstallServiceEntry(TKelvoService& service) {
    // BeforeInstall runs before the config is built. A creation failure throws with its message
    // and advice.
    if (service.BeforeInstall) {
        service.BeforeInstall(&service);
    }
    svc::ServiceConfig config;
    config.name = service.Name();
    config.displayName = service.GetDisplayName();
    config.serviceType = service.GetNTKelvoServiceType();
    config.startType = service.GetNTStartType();
    config.errorControl = service.GetNTErrorSeverity();
    config.binaryPath = svc::ProgramPath();
    config.loadGroup = service.LoadGroup();
    for (int i = 0; i < service.Dependencies().Count(); ++i) {
        const TKelvoDependency& item = service.Dependencies().GetItem(i);
        config.dependencies.push_back(svc::ServiceDependency{item.Name, item.IsGroup});
    }
    config.account = service.ServiceStartName();
    svc::AddProgramFolders(config);
    // No tag is requested (load-order tags do not exist here): TagID stays.
    const svc::ScmResult created = svc::CreateService(config);
    if (!created.ok) {
        throw EKelvoServiceError(created.message, created.advice);
    }
    if (service.AfterInstall) {
        // If AfterInstall throws, the new entry is deleted again. A failed deletion is only warned
        // about, and the original exception is rethrown.
        try {
            service.AfterInstall(&service);
        } catch (...) {
            const svc::ScmResult removed = svc::DeleteService(service.Name());
            if (!removed.ok) {
                LogWarning(removed.message);
            }
            throw;
        }
    }
}

void UninstallServiceEntry(TKelvoService& service) {
    if (service.BeforeUninstall) {
        service.BeforeUninstall(&service);
    }
    // Opening first reports a service that is not installed with its own message, before any
    // deletion is tried. An AfterUninstall exception propagates after the entry is already gone.
    if (const svc::ScmResult opened = svc::OpenService(service.Name()); !opened.ok) {
        throw EKelvoServiceError(opened.message, opened.advice);
    }
    if (const svc::ScmResult deleted = svc::DeleteService(service.Name()); !deleted.ok) {
        throw EKelvoServiceError(deleted.message, deleted.advice);
    }
    if (service.AfterUninstall) {
        service.AfterUninstall(&service);
    }
}

// ---------------------------------------------------------------------------
// TKelvoServiceStartThread

TKelvoServiceStartThread::TKelvoServiceStartThread(std::vector<svc::ServiceTableEntry> table)
    : FServiceTable(std::move(table)) {
    SetName("service start thread");
}

// The thread is waited for, not terminated: the dispatcher returns on its own once the services
// end.
TKelvoServiceStartThread::~TKelvoServiceStartThread() { WaitFor(); }

void TKelvoServiceStartThread::Execute() {
    // Blocks until every service has ended. The result is 0, or the last error, and Run reads it.
    // The quit message ends the main loop in Run.
    const bool dispatched = svc::StartServiceCtrlDispatcher(FServiceTable);
    FReturnValue.store(dispatched ? 0 : svc::GetLastServiceError());
    svc::PostQuitToMainLoop();
}

void ServiceTableMain(const std::vector<std::wstring>& args) {
    if (Application != nullptr) {
        Application->DispatchServiceMain(args);
    }
}

// ---------------------------------------------------------------------------
// TKelvoServiceApplication

TKelvoServiceApplication::TKelvoServiceApplication(int& argc, char** argv)
    : FArgc(argc), FArgv(argv), FEventLogger(std::make_unique<TKelvoEventLogger>(ProgramFileName(argv))) {
    // A null argv entry becomes an empty string, so switch tests never meet a null.
    for (int i = 0; i < argc; ++i) {
        FArgs.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
}

TKelvoServiceApplication::~TKelvoServiceApplication() {
    // The services are destroyed before the application object they may still use.
    DestroyComponents();
    FGuiApplication.reset();
}

void TKelvoServiceApplication::Initialize() {
    // Repeated calls keep the first application object.
    if (FInitialized) {
        return;
    }
    FInitialized = true;
    FGuiApplication = std::make_unique<svc::ServiceCoreApplication>(FArgc, FArgv);
}

bool TKelvoServiceApplication::Installing() const {
    return HasSwitch(FArgs, "INSTALL") || HasSwitch(FArgs, "UNINSTALL");
}

void TKelvoServiceApplication::Run() {
    const bool silent = HasSwitch(FArgs, "SILENT");
    // Install and uninstall return before the main loop ever starts. INSTALL is checked first.
    if (HasSwitch(FArgs, "INSTALL")) {
        RegisterServices(true, silent);
        return;
    }
    if (HasSwitch(FArgs, "UNINSTALL")) {
        RegisterServices(false, silent);
        return;
    }
    Initialize();
    FGuiApplication->SetExceptionHook([this](const std::string& message) { DoHandleException(message); });

    // One table entry per service, each routed through ServiceTableMain by name.
    std::vector<svc::ServiceTableEntry> table;
    for (const auto& service : FServices) {
        table.push_back(svc::ServiceTableEntry{service->Name(), ServiceTableMain});
    }
    // The stop signals become the stop control, taken from the main loop.
    svc::StopSignalWatcher stopSignals([](int signal) {
        LogInfo("stop signal " + std::to_string(signal) + " received");
        svc::PostServiceControl(svc::SERVICE_CONTROL_STOP);
    });
    auto startThread = std::make_unique<TKelvoServiceStartThread>(std::move(table));
    startThread->Start();

    // The engine's windows are served by this loop until the dispatcher returns.
    QCoreApplication::exec();

    startThread->WaitFor();
    // A nonzero dispatcher result is logged with its system message, and the exit code becomes 1.
    // Any failed service also makes the exit code 1.
    if (const int code = startThread->ReturnValue(); code != 0) {
        FEventLogger->LogMessage(Widen(svc::SysErrorMessage(code)));
        FExitCode = 1;
    }
    startThread.reset();
    FGuiApplication->SetExceptionHook(nullptr);
    for (const auto& service : FServices) {
        if (service->Failed()) {
            FExitCode = 1;
        }
    }
}

void TKelvoServiceApplication::RegisterServices(bool install, bool silent) {
    const svc::ScmResult manager = svc::OpenSCManager();
    // Without the manager, nothing is tried. The advice, when there is any, follows the message on
    // a new line.
    if (!manager.ok) {
        FExitCode = 1;
        throw EKelvoServiceError(manager.advice.empty() ? manager.message : manager.message + "\n" + manager.advice);
    }
    bool failed = false;
    // Each service is tried even after another has failed. The success message appears only when
    // none failed and -SILENT was not given.
    for (const auto& service : FServices) {
        try {
            if (install) {
                InstallServiceEntry(*service);
            } else {
                UninstallServiceEntry(*service);
            }
        } catch (const std::exception& e) {
            const char* pattern = install ? "Service \"%s\" failed to install with error: \"%s\""
                                          : "Service \"%s\" failed to uninstall with error: \"%s\"";
            std::string text = Format(pattern, WideToUtf8(service->GetDisplayName()), e.what());
            if (const auto* failure = dynamic_cast<const EKelvoServiceError*>(&e);
                failure != nullptr && !failure->Advice().empty()) {
                text += "\n" + failure->Advice();
            }
            ShowInstallMessage(text, TMessageKind::Error);
            failed = true;
        }
    }
    if (failed) {
        FExitCode = 1;
    } else if (!silent) {
        ShowInstallMessage(install ? "Service installed successfully" : "Service uninstalled successfully",
                           TMessageKind::Information);
    }
}

void TKelvoServiceApplication::DispatchServiceMain(const std::vector<std::wstring>& args) {
    // The first argument is the service name, compared without regard to case. An empty list or an
    // unknown name is ignored.
    if (args.empty()) {
        return;
    }
    for (const auto& service : FServices) {
        if (EqualsIgnoreCase(service->Name(), args.front())) {
            service->Main(args);
            return;
        }
    }
}

void TKelvoServiceApplication::DoHandleException(const std::string& message) {
    FEventLogger->LogMessage(Widen(message));
}

void TKelvoServiceApplication::DestroyComponents() {
    // Popping from the back destroys the services in the reverse of the order they were added.
    while (!FServices.empty()) {
        FServices.pop_back();
    }
}
