// The service program's framework: the service base class with its status
// machine, control queue and event logger (TKelvoService and its service
// thread), and the application that installs, uninstalls or runs the
// services (TKelvoServiceApplication with its start thread and main loop).
// The service manager itself is played by platform/service (systemd).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/CommandLine.h"
#include "platform/service/EventLog.h"
#include "platform/service/ServiceCoreApplication.h"
#include "platform/service/ServiceManager.h"
#include "platform/service/StopSignals.h"
#include "platform/service/ThreadMessages.h"
#include "platform/thread/Thread.h"
#include "service/Kelvowinsvc.h"

class TKelvoServiceApplication;

// A failure that the framework raises (installation, removal, the service
// manager); its text is what the user is shown.
class EKelvoServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // `advice`: what the failure was about and what to do, shown on the
    // line after the failure's message.
    EKelvoServiceError(const std::string& message, std::string advice)
        : std::runtime_error(message), FAdvice(std::move(advice)) {}
    const std::string& Advice() const { return FAdvice; }

private:
    std::string FAdvice;
};

// The names of control codes 1 to 5 in the event log.
inline constexpr const char* ControlActionNames[5] = {"stop", "pause", "continue", "interrogate", "shutdown"};

// Writes the framework's failures to the event log under one source name.
class TKelvoEventLogger {
public:
    explicit TKelvoEventLogger(std::wstring name);
    ~TKelvoEventLogger();
    TKelvoEventLogger(const TKelvoEventLogger&) = delete;
    TKelvoEventLogger& operator=(const TKelvoEventLogger&) = delete;

    void LogMessage(const std::wstring& message, std::uint32_t eventType = svc::EVENTLOG_ERROR_TYPE,
                    std::uint16_t category = 0, std::uint32_t id = 0);

private:
    std::wstring FName;
    svc::EventSourceHandle FEventLog = 0;
};

struct TKelvoDependency {
    std::wstring Name;
    bool IsGroup = false;
    std::wstring DisplayName() const { return Name.empty() ? std::wstring(L"TKelvoDependency") : Name; }
};

class TKelvoDependencies {
public:
    explicit TKelvoDependencies(TKelvoService* owner) : FOwner(owner) {}
    TKelvoService* GetOwner() const { return FOwner; }
    TKelvoDependency& Add() { return FItems.emplace_back(); }
    int Count() const { return static_cast<int>(FItems.size()); }
    const TKelvoDependency& GetItem(int index) const { return FItems.at(static_cast<std::size_t>(index)); }
    void SetItem(int index, const TKelvoDependency& item) { FItems.at(static_cast<std::size_t>(index)) = item; }
    void Assign(const TKelvoDependencies& other) { FItems = other.FItems; }

private:
    TKelvoService* FOwner;
    std::vector<TKelvoDependency> FItems;
};

// The thread that carries out the controls of one service.
class TKelvoServiceThread : public TThread {
public:
    explicit TKelvoServiceThread(TKelvoService* service);
    ~TKelvoServiceThread() override;

    // Serves the control queue (see the .cpp for the rules).
    void ProcessRequests(bool waitForMessage);
    // Any thread.
    void PostThreadMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    // Pause: the thread waits in Suspend for its next control. The control is
    // queued before anyone looks at the pause, so a continue that comes while
    // the thread is still on its way into the pause wakes it all the same.
    void Suspend();
    bool Suspended() const { return FSuspended.load(); }

protected:
    void Execute() override;

private:
    TKelvoService* FService;
    svc::ThreadMessageQueue FQueue;
    std::atomic<bool> FSuspended{false};
};

// The service base class.
class TKelvoService {
public:
    TKelvoService(TKelvoServiceApplication* owner, std::wstring name);
    virtual ~TKelvoService();
    TKelvoService(const TKelvoService&) = delete;
    TKelvoService& operator=(const TKelvoService&) = delete;

    // --- properties ---------------------------------------------------------
    const std::wstring& Name() const { return FName; }
    void SetName(std::wstring name) { FName = std::move(name); }
    TKelvoServiceApplication* Owner() const { return FOwner; }

    bool AllowStop() const { return FAllowStop; }
    void SetAllowStop(bool value) { FAllowStop = value; }
    bool AllowPause() const { return FAllowPause; }
    void SetAllowPause(bool value) { FAllowPause = value; }
    TKelvoDependencies& Dependencies() { return *FDependencies; }
    const TKelvoDependencies& Dependencies() const { return *FDependencies; }
    std::wstring GetDisplayName() const { return FDisplayName.empty() ? FName : FDisplayName; }
    void SetDisplayName(std::wstring value) { FDisplayName = std::move(value); }
    std::uint32_t ErrCode() const { return FErrCode; }
    void SetErrCode(std::uint32_t value) { FErrCode = value; }
    TErrorSeverity ErrorSeverity() const { return FErrorSeverity; }
    void SetErrorSeverity(TErrorSeverity value) { FErrorSeverity = value; }
    bool Interactive() const { return FInteractive; }
    void SetInteractive(bool value);
    const std::wstring& LoadGroup() const { return FLoadGroup; }
    void SetLoadGroup(std::wstring value) { FLoadGroup = std::move(value); }
    int ParamCount() const { return static_cast<int>(FParams.size()); }
    const std::wstring& Param(int index) const { return FParams.at(static_cast<std::size_t>(index)); }
    const std::wstring& Password() const { return FPassword; }
    void SetPassword(std::wstring value);
    const std::wstring& ServiceStartName() const { return FServiceStartName; }
    void SetServiceStartName(std::wstring value);
    TKelvoServiceType ServiceType() const { return FServiceType; }
    void SetServiceType(TKelvoServiceType value) { FServiceType = value; }
    TStartType StartType() const { return FStartType; }
    void SetStartType(TStartType value) { FStartType = value; }
    TCurrentStatus Status() const { return FStatus; }
    svc::StatusHandle StatusHandle() const { return FStatusHandle; }
    std::uint32_t TagID() const { return FTagID; }
    void SetTagID(std::uint32_t value) { FTagID = value; }
    int WaitHint() const { return FWaitHint; }
    void SetWaitHint(int value) { FWaitHint = value; }
    std::uint32_t Win32ErrCode() const { return FWin32ErrorCode; }
    void SetWin32ErrCode(std::uint32_t value) { FWin32ErrorCode = value; }
    // True while a service thread exists and has been asked to end.
    bool Terminated() const;

    TKelvoServiceEvent BeforeInstall, AfterInstall, BeforeUninstall, AfterUninstall;
    TKelvoServiceEvent OnExecute, OnShutdown;
    TStartEvent OnStart;
    void SetOnStop(TStopEvent handler);
    void SetOnPause(TPauseEvent handler);
    void SetOnContinue(TContinueEvent handler);

    // True once the service failed to start or to run, or could not register
    // its control handler: the program then ends with a failure.
    bool Failed() const { return FFailed.load(); }

    // --- operations ---------------------------------------------------------
    // The service's main routine, on the thread the dispatcher runs it on.
    void Main(const std::vector<std::wstring>& args);
    // Hands a control to the service thread (the dispatcher's thread).
    void Controller(std::uint32_t ctrlCode);
    void LogMessage(const std::wstring& message, std::uint32_t eventType = svc::EVENTLOG_ERROR_TYPE,
                    std::uint16_t category = 0, std::uint32_t id = 0);
    void SetStatus(TCurrentStatus value);
    void ReportStatus();

    std::uint32_t GetNTKelvoServiceType() const;
    std::uint32_t GetNTStartType() const;
    std::uint32_t GetNTErrorSeverity() const;
    // '+' for a group, the name and NUL for each item, one more NUL at the end;
    // empty when there are none.
    std::wstring GetNTKelvoDependencies() const;
    std::uint32_t GetNTControlsAccepted() const;

    virtual void DoStart();
    virtual bool DoStop();
    virtual bool DoPause();
    virtual bool DoContinue();
    virtual void DoInterrogate();
    virtual void DoShutdown();
    virtual bool DoCustomControl(std::uint32_t ctrlCode);
    virtual TKelvoServiceController GetServiceController() = 0;

protected:
    void MarkFailed() { FFailed.store(true); }

private:
    friend class TKelvoServiceThread;

    TKelvoServiceApplication* FOwner;
    std::wstring FName;

    bool FAllowStop = true;
    bool FAllowPause = true;
    std::unique_ptr<TKelvoDependencies> FDependencies;
    std::wstring FDisplayName;
    std::uint32_t FErrCode = 0;
    TErrorSeverity FErrorSeverity = esNormal;
    std::unique_ptr<TKelvoEventLogger> FEventLogger;
    bool FInteractive = false;
    std::wstring FLoadGroup;
    std::vector<std::wstring> FParams;
    std::wstring FPassword;
    std::wstring FServiceStartName;
    std::unique_ptr<TKelvoServiceThread> FServiceThread;
    TKelvoServiceType FServiceType = stWin32;
    TStartType FStartType = stAuto;
    TCurrentStatus FStatus = csStopped;
    svc::StatusHandle FStatusHandle = 0;
    std::uint32_t FTagID = 0;
    int FWaitHint = 5000;
    std::uint32_t FWin32ErrorCode = 0;
    TContinueEvent FOnContinue;
    TPauseEvent FOnPause;
    TStopEvent FOnStop;

    // Checkpoint bookkeeping of the status reports.
    TCurrentStatus FLastReported = csStartPending;
    std::uint32_t FCheckPoint = 0;

    // Guards FServiceThread against the dispatcher's thread, and the controls
    // that arrive while no service thread exists yet (they are handed to it
    // when it is made, so a stop during the start is not lost).
    mutable std::mutex FThreadLock;
    std::vector<std::uint32_t> FPendingControls;
    std::atomic<bool> FFailed{false};
};

// How the application shows a message ("message box": a line on standard
// output for information, on standard error for an error).
enum class TMessageKind { Error, Information };
void ShowInstallMessage(const std::string& text, TMessageKind kind);
// The exception box of the entry: a line on standard error.
void ShowException(const std::string& message);

// A switch: an argument after the program path that is '-' or '/' followed by
// exactly the name, in any case.
bool HasSwitch(const std::vector<std::string>& args, std::string_view name);

// What the command line asks for. Help, Version and Usage are answered
// before anything else runs: no settings read, no kept result touched, no
// port opened.
enum class TCommandLine {
    Service,    // no argument: run the service in the foreground
    Install,    // -INSTALL (with -UNINSTALL too: installs), -SILENT allowed
    Uninstall,  // -UNINSTALL, -SILENT allowed
    Help,       // -h, --help or /?
    Version,    // --version
    Usage,      // anything else, -SILENT alone included
};
TCommandLine ReadCommandLine(const std::vector<std::string>& args);
// The same line as the entry answers it: help, version, or refused with the
// reason (-SILENT alone too); a run otherwise.
svc::CommandLineReading ReadServiceCommandLine(const std::vector<std::string>& args);
// Why a command line is refused (TCommandLine::Usage), in one line naming
// the first argument not known; "" for a line that is not refused.
std::string CommandLineFault(const std::vector<std::string>& args);
// The short usage text, ending in a line break.
std::string UsageText(std::string_view programName);

class TKelvoServiceApplication {
public:
    TKelvoServiceApplication(int& argc, char** argv);
    ~TKelvoServiceApplication();
    TKelvoServiceApplication(const TKelvoServiceApplication&) = delete;
    TKelvoServiceApplication& operator=(const TKelvoServiceApplication&) = delete;

    bool DelayInitialize() const { return FDelayInitialize; }
    bool Initialized() const { return FInitialized; }
    // Makes the main loop once.
    void Initialize();
    // Makes a service with this application as owner and keeps it; on failure
    // the reference is cleared and the exception passes on.
    template <class Service>
    void CreateForm(Service*& reference) {
        reference = nullptr;
        auto service = std::make_unique<Service>(this);
        reference = service.get();
        FServices.push_back(std::move(service));
    }
    void Run();
    bool Installing() const;
    void RegisterServices(bool install, bool silent);
    void DispatchServiceMain(const std::vector<std::wstring>& args);
    void DoHandleException(const std::string& message);

    int ServiceCount() const { return static_cast<int>(FServices.size()); }
    TKelvoService& GetService(int index) { return *FServices.at(static_cast<std::size_t>(index)); }
    const std::vector<std::string>& Arguments() const { return FArgs; }
    // 0 after a clean run; 1 after a failed installation, a failed service or
    // a failed dispatcher.
    int ExitCode() const { return FExitCode; }
    // The program's end: destroys the services (and what they own).
    void DestroyComponents();

private:
    int& FArgc;
    char** FArgv;
    std::vector<std::string> FArgs;
    bool FDelayInitialize = false;
    std::unique_ptr<TKelvoEventLogger> FEventLogger;
    bool FInitialized = false;
    std::wstring FTitle;
    std::unique_ptr<svc::ServiceCoreApplication> FGuiApplication;
    std::vector<std::unique_ptr<TKelvoService>> FServices;
    int FExitCode = 0;
};

// Runs the dispatcher on its own thread and ends the main loop when the
// dispatcher returns.
class TKelvoServiceStartThread : public TThread {
public:
    explicit TKelvoServiceStartThread(std::vector<svc::ServiceTableEntry> table);
    ~TKelvoServiceStartThread() override;
    int ReturnValue() const { return FReturnValue.load(); }

protected:
    void Execute() override;

private:
    std::vector<svc::ServiceTableEntry> FServiceTable;
    std::atomic<int> FReturnValue{0};
};

// Installs and removes one service; failures are raised (EKelvoServiceError).
void InstallServiceEntry(TKelvoService& service);
void UninstallServiceEntry(TKelvoService& service);

// The main routine the dispatcher runs.
void ServiceTableMain(const std::vector<std::wstring>& args);

// The process-wide application object (set by the entry).
extern TKelvoServiceApplication* Application;
