// TForm2 as the desktop's owner of the engine and its PortOwner: service
// stop at start, the start-up chain and its retries, port opening, device
// arrivals and removals, and the close.
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

#include "desktop/Unit2.h"
#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/server/EngineLinks.h"
#include "engine/settings_model/Globals.h"
#include "platform/log/Log.h"
#include "platform/service/UnitInstaller.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"

namespace {

// How often the close looks whether its waits have ended.
constexpr int kCloseCheckMs = 20;

std::string Describe(const ServiceControlResult& result) {
    return "error code " + std::to_string(result.ErrorCode) + (result.BusError.empty() ? "" : ", " + result.BusError) +
           (result.JobResult.empty() ? "" : ", systemd's result \"" + result.JobResult + "\"");
}

bool IsFailure(const ServiceControlResult& result) {
    return result.Outcome == ServiceControlOutcome::Failed || result.Outcome == ServiceControlOutcome::TimedOut;
}

}  // namespace

void TForm2::StartEngine() {
    HeldPortRetry = new QTimer(this);
    HeldPortRetry->setSingleShot(true);
    connect(HeldPortRetry, &QTimer::timeout, this, [this] { RetryHeldPorts(); });
    HeldPorts = std::make_unique<HeldPortRetries>(
        [this](std::uint32_t pauseMs) { HeldPortRetry->start(static_cast<int>(pauseMs)); },
        [this] { HeldPortRetry->stop(); }, kHeldPortTries);
    // From the stop's asking until what the service leaves is in the book,
    // a login waits for it (bounded), and the spool follows the service's
    // hold on the folder.
    Links.StopAsked();
    StopInterfaceService();

    DeviceWindow = AllocateHWnd([this](const WindowMessage& message) {
        if (message.Msg != WM_DEVICECHANGE) {
            return;
        }
        if (message.WParam == DEVICE_ARRIVED) {
            Dispatch({WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0});
        } else if (message.WParam == DEVICE_REMOVED) {
            Dispatch({WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0});
        }
    });
    DeviceWatch = std::make_unique<DeviceNotifier>(DeviceWindow, WM_DEVICECHANGE, Options.Devices);
    // Without device events the window still works with the ports of the start.
    DeviceWatch->Start();
    if (Options.ListenToPowerEvents) {
        Power = std::make_unique<PowerEvents>([this](bool goingToSleep) { OnPrepareForSleep(goingToSleep); });
    }

    StartupSession = Links.MakeStartupLink();
    // The window's first pause is its own; it grows as the service's does.
    StartupBackoff::Policy retry;
    retry.FirstPauseMs = static_cast<std::uint32_t>(kRetryIntervalMs);
    StartupSession->SetStartupRetryPolicy(retry);
    CommWindow = AllocateHWnd([this](const WindowMessage& message) { OnCommResult(message); });
    StartupSession->SetOwnerWindow(CommWindow);
    StartupSession->RequestEquipment();
}

// ---------------------------------------------------------------- service

void TForm2::StopInterfaceService() {
    QPointer<TForm2> self(this);
    Options.Service->StopService(
        [self](const ServiceControlResult& result) {
            if (self) {
                self->OnStopAnswered(result);
            }
        },
        [self] {
            if (self) {
                self->OnServiceStopJobEnded();
            }
        });
}

void TForm2::OnStopAnswered(const ServiceControlResult& result) {
    switch (result.Outcome) {
        case ServiceControlOutcome::Done:
            StopJob = result.JobId;
            Links.StopAnswered(HandOver::Answer::Taken);
            StartAgainAfterALateStop();
            LimitTheWaitForTheStopsEnd();
            break;
        case ServiceControlOutcome::TimedOut:
            LogWarning("stopping the service failed: " + Describe(result));
            // A password prompt answered later still stops the service: the
            // ports open once it has let them go, not beside it while it
            // serves the machines.
            LogWarning("the service's stop was not answered within the call's time (a password prompt?): the ports "
                       "open once the service has stopped");
            Links.StopAnswered(HandOver::Answer::RanOut);
            break;
        case ServiceControlOutcome::AccessDenied:
            StopRefused = true;
            LogWarning("stopping the service: access denied");
            Show(L"Unable to stop service! Access Denied! You need to run as Administrator!");
            Links.StopAnswered(HandOver::Answer::NotComing);
            break;
        default:
            if (IsFailure(result)) {
                LogWarning("stopping the service failed: " + Describe(result));
            }
            Links.StopAnswered(HandOver::Answer::NotComing);
            break;
    }
    OpenWaitingPortsWhenTheyMay();
}

void TForm2::LimitTheWaitForTheStopsEnd() {
    // Counted from the answer: a password prompt before it is the user's
    // time, not the service's.
    QPointer<TForm2> self(this);
    QTimer::singleShot(Options.ServiceStopLimit, this, [self] {
        if (self && !self->CloseStarted_ && !self->Links.HandOverState().BookWhole() &&
            self->Links.HandOverState().Where() == HandOver::Stop::Taken) {
            LogWarning("the service's stop has not ended in time; the ports open all the same");
            self->Links.StopRunsOn();
            self->OpenWaitingPortsWhenTheyMay();
        }
    });
}

void TForm2::OnServiceStopJobEnded() {
    // After an answer other than a job taken there was nothing to wait for.
    const HandOver::Stop stop = Links.HandOverState().Where();
    if (stop == HandOver::Stop::Taken || stop == HandOver::Stop::RunsOn) {
        // What the service left and acknowledged since the window read the
        // folder is read now, unless the spool read it once the service let
        // the folder go.
        Links.StopEnded();
    }
}

bool TForm2::StopAnswered() const { return Links.HandOverState().Where() != HandOver::Stop::Asked; }

bool TForm2::PortsMayOpen() const {
    const HandOver& handOver = Links.HandOverState();
    return StopAnswered() && (handOver.BookWhole() || handOver.PortsOpenBeforeTheBook());
}

void TForm2::OpenWaitingPortsWhenTheyMay() {
    if (CloseStarted_ || !StopAnswered()) {
        return;  // the service holds its ports until its stop is taken
    }
    if (Links.HandOverState().PortsOpenBeforeTheBook()) {
        // The wait for the stop's end ran out: the ports open all the same;
        // a port the service still holds waits for the book (NoteHeldPort),
        // a login waits for what the service leaves (bounded), and a copy
        // for a read of the folder made after its port opened.
        OpenWaitingPorts();
        return;
    }
    Links.WhenBookWhole([this] { OpenWaitingPorts(); });
}

void TForm2::StartInterfaceService() {
    const auto limit = Quiet ? Options.QuietServiceStartLimit : Options.ServiceStartLimit;
    StartDeadline = std::chrono::steady_clock::now() + limit;
    if (StopRefused) {
        // The service never stopped: a start would only be refused as well,
        // and its "Failed to start" would say the service is down.
        StartAnswered = true;
        StartEnded = true;
        StartFailure = kNothingToStartText;
        LogInfo("the service's stop was refused when the window opened: it was left running, nothing to start");
        return;
    }
    AskForStart();
}

void TForm2::StartAgainAfterALateStop() {
    if (!CloseStarted_ || CloseFinished_ || !StopJob || !StartJob) {
        return;
    }
    // The manager numbers its jobs in the order it takes them. A stop taken
    // after the close's start (its password prompt answered only then)
    // would leave the service stopped: a start asked now replaces the
    // stop's job.
    if (*StopJob == 0 || *StartJob == 0 || *StopJob < *StartJob) {
        return;
    }
    StopJob.reset();
    LogInfo("the manager took the service's stop after its start at the close; the start is asked for again");
    AskForStart();
}

void TForm2::AskForStart() {
    // Only the latest start counts: an earlier one's answer is not waited for.
    const unsigned round = ++StartRound;
    StartJob.reset();
    StartAnswered = false;
    StartEnded = false;
    StartFailure.clear();
    QPointer<TForm2> self(this);
    Options.Service->StartService(
        [self, round](const ServiceControlResult& result) {
            if (self && self->StartRound == round) {
                self->StartAnswered = true;
                if (result.Outcome == ServiceControlOutcome::Done) {
                    self->StartJob = result.JobId;
                    self->StartAgainAfterALateStop();
                }
            }
        },
        [self, round](const ServiceControlResult& result) {
            if (!self || self->StartRound != round) {
                return;
            }
            self->StartAnswered = true;
            self->StartEnded = true;
            if (result.Outcome == ServiceControlOutcome::AccessDenied) {
                self->StartFailure =
                    L"Failed to start service! Error code:" + std::to_wstring(kServiceErrorAccessDenied);
                LogWarning("starting the service: access denied");
            } else if (IsFailure(result)) {
                self->StartFailure = L"Failed to start service! Error code:" + std::to_wstring(result.ErrorCode);
                LogWarning("starting the service failed: " + Describe(result));
            }
        });
}

// --------------------------------------------------------------- start-up

void TForm2::OnCommResult(const WindowMessage& message) {
    if (message.Msg != WM_COMM_RESULT) {
        return;
    }
    if (message.WParam == COMM_START_DONE) {
        OnStartupDone();
    } else if (message.WParam < 0) {
        // The link's pause: a server refusing the account is not hammered.
        TimerTryWebConnect->start(StartupSession ? static_cast<int>(StartupSession->StartupRetryPauseMs())
                                                 : kRetryIntervalMs);
    }
}

void TForm2::OnStartupDone() {
    TimerTryWebConnect->stop();
    if (::SecondaryServerConfigured && !SecondaryServerTried_) {
        SecondaryServerTried_ = true;
        if (StartupSession) {
            StartupSession->InitSecondaryServer();
        }
        return;
    }
    if (StartupSession) {
        StartupSession->RestorePrimaryServer();
    }
    // Ports the service still holds cannot be opened: they open once what
    // it left is in the book.
    StartupPortsWaiting = true;
    OpenWaitingPortsWhenTheyMay();
    // Deleting the link releases CommWindow as well.
    StartupSession.reset();
    LogEquipmentEvent(L"Software started");
}

void TForm2::TimerTryWebConnectTimer() {
    // A chain still running is not started again (nor waited for).
    if (StartupSession && !StartupSession->RequestPending()) {
        StartupSession->RequestEquipment();
    }
}

// ------------------------------------------------------------------ ports

void TForm2::OpenWaitingPorts() {
    if (CloseStarted_) {
        return;
    }
    const bool startup = std::exchange(StartupPortsWaiting, false);
    const bool arrival = std::exchange(ArrivalWaiting, false);
    if (startup || arrival) {
        OpenFoundPorts(startup);
    }
}

void TForm2::OpenFoundPorts(bool startup) {
    Links.ReleaseFinished();
    ScanPorts(*this, true);
    const std::vector<std::wstring> found = FoundPorts;
    for (const std::wstring& name : found) {
        auto port = std::make_unique<SerialCommCtrl>(WideToUtf8(name), Links.PortLinks());
        SerialCommCtrl& made = *port;
        AdoptPort(std::move(port));
        // With the data panel required the probe's outcome comes later.
        made.WhenOutcomeKnown([this, &made, name, startup] { OnPortOutcome(made, name, startup); });
    }
}

void TForm2::OnPortOutcome(SerialCommCtrl& port, const std::wstring& name, bool startup) {
    // At start-up a port that is not the required data panel is dropped;
    // one that arrives later stays, inert.
    if (startup && port.PanelProbeFailed()) {
        std::erase_if(Ports, [&port](const std::unique_ptr<SerialCommCtrl>& held) { return held.get() == &port; });
        RemoveFromOpenPorts(name);
        return;
    }
    if (port.PortHeld()) {
        NoteHeldPort(name);
    }
}

void TForm2::NoteHeldPort(const std::wstring& name) {
    if (!Links.HandOverState().HeldPortsWait()) {
        // Held by another program: tried again on a back-off.
        HeldPorts->Add(name);
        return;
    }
    // The service holds it until it lets the folder go, however long its
    // stop takes (a password prompt answered after minutes): tried once
    // what it left is in the book, and not counted against the tries
    // meanwhile.
    HeldPorts->Add(name, false);
    if (std::exchange(HeldPortsWaitForTheBook, true)) {
        return;
    }
    Links.WhenBookWhole([this] {
        HeldPortsWaitForTheBook = false;
        if (!CloseStarted_ && HeldPorts) {
            HeldPorts->RetryNow([this](const std::wstring& held) { ReopenHeldPort(held); });
        }
    });
}

void TForm2::RetryHeldPorts() {
    if (CloseStarted_) {
        return;
    }
    HeldPorts->Retry([this](const std::wstring& name) { ReopenHeldPort(name); });
}

void TForm2::ReopenHeldPort(const std::wstring& name) {
    const std::string portName = WideToUtf8(name);
    // In its place in the list, with the usual lines of an opening; a port
    // removed meanwhile is not looked for again.
    SerialCommCtrl* reopened = ReopenHeldPortIn(
        Ports, portName, [&] { return std::make_unique<SerialCommCtrl>(portName, Links.PortLinks()); });
    if (reopened != nullptr) {
        reopened->WhenOutcomeKnown([this, reopened, name] { OnPortOutcome(*reopened, name, false); });
    }
}

void TForm2::OnDeviceChange(WPARAM event) {
    if (CloseStarted_) {
        return;
    }
    if (event == DBT_DEVICEARRIVAL) {
        AddLine(DebugTarget::Memo3, L"Device inserted!");
        ArrivalWaiting = true;
        OpenWaitingPortsWhenTheyMay();
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        AddLine(DebugTarget::Memo3, L"Device removed!");
        Links.ReleaseFinished();
        FindRemovedPorts(*this, true);
    }
}

void TForm2::RemovePort(const std::wstring& name) {
    const std::string wanted = WideToUtf8(name);
    for (const auto& port : Ports) {
        if (port && port->PortName() == wanted) {
            AddLine(DebugTarget::Memo1, L"Removed port:" + Utf8ToWide(port->PortName()));
            SerialPortOwner::RemovePort(name);
            return;
        }
    }
}

void TForm2::RemoveAllPorts() {
    for (std::size_t i = 0; i < Ports.size(); ++i) {
        AddLine(DebugTarget::Memo1, L"Deleting port index:" + std::to_wstring(i));
        Ports[i].reset();
    }
    SerialPortOwner::RemoveAllPorts();
}

// ------------------------------------------------------------------ close

void TForm2::FormClose() {
    if (CloseStarted_) {
        return;
    }
    CloseStarted_ = true;
    ShowWaitingForService();
    CloseEngine();
    // The engine delivers what it can, then writes what is left and lets
    // the folder go: the service started next finds every result and memory
    // of this window on disk and takes them over before its first login.
    Links.Shutdown(std::chrono::steady_clock::now() + Options.EngineStopLimit);
    StartInterfaceService();
    WaitForCloseEnd();
}

void TForm2::EndWithoutTheLoop() {
    if (!std::exchange(CloseStarted_, true)) {
        // Their threads hand what they acknowledged to the links first.
        CloseEngine();
    }
    Links.LetGoOfTheFolder();
}

void TForm2::CloseQuietly() {
    Quiet = true;
    if (!CloseStarted_) {
        FormClose();
    } else if (!StartFailureShown) {
        // A signal does not wait out a password prompt.
        StartDeadline = std::min(StartDeadline, std::chrono::steady_clock::now() + Options.QuietServiceStartLimit);
    } else {
        // Nobody is left to dismiss the box.
        FinishClose();
    }
}

void TForm2::CloseEngine() {
    LogEquipmentEvent(L"Software closed");
    TimerTryWebConnect->stop();
    if (HeldPorts) {
        HeldPorts->Clear();
    }
    DeviceWatch.reset();
    Power.reset();
    StartupSession.reset();
    for (auto& port : Ports) {
        port.reset();
    }
    Ports.clear();
    OpenPorts.clear();
    ClearServerTables();
}

void TForm2::WaitForCloseEnd() {
    // The manager's answer comes through the event loop; this only looks
    // whether it is in or out of time.
    CloseWait = new QTimer(this);
    CloseWait->setInterval(kCloseCheckMs);
    connect(CloseWait, &QTimer::timeout, this, [this] {
        // An unanswered stop may still be taken after the start: its answer
        // says whether the service must be started again.
        if ((!StartEnded || !StopAnswered()) && std::chrono::steady_clock::now() < StartDeadline) {
            return;
        }
        CloseWait->stop();
        const HandOver& handOver = Links.HandOverState();
        const bool stopUnanswered =
            handOver.Where() == HandOver::Stop::Asked || handOver.Where() == HandOver::Stop::RanOut;
        // A service seen letting the folder go did stop (a prompt answered
        // late), and the close's start brought it back.
        if (stopUnanswered && !handOver.LetGoSeen()) {
            LogWarning("the service manager has not answered the service's stop in time (a password prompt?), and "
                       "the service did not stop while the window was open: should that stop still be allowed, it "
                       "leaves the service stopped; start it then with systemctl start " +
                       svc::UnitName(QuintarServiceName));
        }
        if (!StartAnswered) {
            LogWarning("the service manager has not answered the start in time");
        } else if (!StartEnded) {
            LogWarning("the service's start job has not ended in time");
        }
        if (StartFailure.empty() || Quiet) {
            FinishClose();
            return;
        }
        StartFailureShown = true;
        // The box alone: the window has said all it had to.
        hide();
        QPointer<TForm2> self(this);
        Show(StartFailure, [self] {
            if (self) {
                self->FinishClose();
            }
        });
    });
    CloseWait->start();
}

void TForm2::FinishClose() {
    if (CloseFinished_) {
        return;
    }
    CloseFinished_ = true;
    close();
    Options.Closed();
}
