// The desktop window TForm2: the Settings page (server accounts, greeting,
// port options, saved to Settings.ini), the Debug page (the engine's
// machine-line, server and port lines, saved to four log files), and, while
// it is open, the desktop program's owner of the engine and its PortOwner:
// it stops the service, runs the start-up server chain, opens the ports
// when the chain (and the service's stop) has ended, follows device arrivals
// and removals, and at close hands the engine back and starts the service.
//
// Controls keep their designer names as members and object names. The
// layout is built in Unit2Layout.cpp, the signals wired and the handlers
// kept in Unit2.cpp, the engine owner's part is Unit2Engine.cpp.
//
// Main thread only. No handler waits on a server, a bus call or a device.
#pragma once

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DebugLines.h"
#include "desktop/Notifier.h"
#include "desktop/DesktopServiceControl.h"
#include "engine/machine_link/Portdiscovery.h"
#include "engine/server/EngineLinks.h"
#include "engine/settings_model/Settings.h"
#include "platform/bus/PowerEvents.h"
#include "platform/devices/DeviceNotifier.h"
#include "platform/messages/Messages.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class CommunicationCtrl;

// The caption before the version.
inline constexpr const char* kCaptionText = "KELVO QUINTAR Interface Testing Software ";
inline constexpr const char* kApplicationTitle = "Quintar Interface";
// The title band while the close waits for the service's start.
inline constexpr const char* kWaitingForServiceText = "Waiting for the service to start...";
// The close's box when the service's stop was refused at the start.
inline constexpr const wchar_t* kNothingToStartText =
    L"The service was left running: its stop was refused when this window opened (access denied), so there is "
    L"nothing to start.";
// Lines a memo keeps; older ones are dropped as new ones come.
inline constexpr int kMemoLineLimit = 5000;
inline constexpr int kRetryIntervalMs = 3000;
// A port held by another program is opened again when the service's stop job
// ends, else after 1 s, then twice as long each time up to 60 s
// (HeldPortRetries), 10 tries in all (about five minutes).
inline constexpr int kHeldPortTries = 10;

// Window messages the window reacts to, with their Windows numbers.
inline constexpr unsigned WM_POWERBROADCAST = 536;
inline constexpr unsigned WM_DEVICECHANGE = 537;
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr WPARAM PBT_APMSUSPEND = 4;
inline constexpr WPARAM PBT_APMRESUMESUSPEND = 7;
inline constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 18;

struct TForm2Options {
    // Default: the service control the program is linked with.
    std::shared_ptr<DesktopServiceControl> Service;
    // Default: Qt message boxes.
    std::shared_ptr<Notifier> Messages;
    DeviceNotifierOptions Devices = DeviceNotifierOptionsFromEnvironment();
    // logind's sleep and wake-up on the system bus.
    bool ListenToPowerEvents = false;
    // How long the port opening waits for the service's stop job, counted
    // from the manager's answer (a password prompt before it is the user's).
    std::chrono::milliseconds ServiceStopLimit{10'000};
    // How long the close waits for the manager's answer to the start and the
    // start job's end (and for the answer to a stop not answered yet): a
    // password prompt may take the bus call's two minutes, the job one more.
    std::chrono::milliseconds ServiceStartLimit{180'000};
    // The same for a close asked by a signal, which must end quickly.
    std::chrono::milliseconds QuietServiceStartLimit{3'000};
    // How long the close lets the engine deliver what it holds (results
    // acknowledged to a machine, queued events).
    std::chrono::milliseconds EngineStopLimit{5'000};
    // Called when the close has ended; default: the main loop quits.
    std::function<void()> Closed;
};

class TForm2 : public QWidget, public SerialPortOwner {
public:
    explicit TForm2(TForm2Options options = {});
    ~TForm2() override;
    TForm2(const TForm2&) = delete;
    TForm2& operator=(const TForm2&) = delete;

    // ---- Settings page
    QLabel* Label15 = nullptr;  // title band
    QTabWidget* PageCtrl = nullptr;
    QWidget* TabSheetSettings = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label9 = nullptr;
    QLineEdit* editServerAddress = nullptr;
    QLabel* Label10 = nullptr;
    QLineEdit* EditUsername = nullptr;
    QLabel* Label11 = nullptr;
    QLineEdit* EditPassword = nullptr;
    QLabel* Label19 = nullptr;
    QLabel* Label20 = nullptr;
    QLineEdit* EditSecondServerAddress = nullptr;
    QLabel* Label21 = nullptr;
    QLineEdit* EditSecondaryUsername = nullptr;
    QLabel* Label22 = nullptr;
    QLineEdit* EditSecondaryPassword = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label13 = nullptr;
    QLineEdit* txtBaud = nullptr;
    QLabel* Label23 = nullptr;
    QLineEdit* txtMaxDatapoints = nullptr;
    QLabel* Label24 = nullptr;
    QLabel* Label25 = nullptr;
    QLineEdit* txtPing = nullptr;
    QLabel* Label26 = nullptr;
    QCheckBox* chkBoxSendLogs = nullptr;
    QLabel* Label14 = nullptr;
    QLabel* Label12 = nullptr;
    QLineEdit* EditHi = nullptr;
    QLabel* Label16 = nullptr;
    QPushButton* Button19 = nullptr;
    QPushButton* btnSave = nullptr;
    QLabel* Label18 = nullptr;
    QPushButton* Button16 = nullptr;
    QCheckBox* chkBoxZephraPort = nullptr;
    QCheckBox* chkBoxZephraPanelPort = nullptr;
    QLabel* Label17 = nullptr;
    QPlainTextEdit* Memo6 = nullptr;
    QPushButton* Button15 = nullptr;
    // ---- Debug page
    QWidget* TabSheet1 = nullptr;
    QLabel* Label1 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* Button6 = nullptr;
    QPushButton* Button11 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QPushButton* Button2 = nullptr;
    QLabel* Label2 = nullptr;
    QPlainTextEdit* Memo2 = nullptr;
    QLabel* Label5 = nullptr;
    QPlainTextEdit* Memo3 = nullptr;
    QPushButton* Button1 = nullptr;
    QLabel* Label6 = nullptr;
    QPlainTextEdit* Memo4 = nullptr;
    QTimer* TimerTryWebConnect = nullptr;

    // ---- handlers
    void btnSaveClick();
    void Button16Click();
    void Button19Click();
    void Button6Click();
    void Button11Click();
    void Button1Click() {}
    void Button2Click() {}
    void TimerTryWebConnectTimer();

    // The program file's version value for the key ("FileVersion"); "" for
    // any other key.
    static std::string GetVersionValue(const std::string& key);
    // Writes the page to Settings.ini; false (after a message, with nothing
    // written) when a field is bad or the file cannot be read or written.
    // `note`: what the save changed besides the keys (the file's mode).
    bool SaveSettings(std::wstring* note = nullptr);
    // Fills the page from Settings.ini (and the process-wide settings).
    void LoadPage();

    // ---- window messages
    // WM_POWERBROADCAST and WM_DEVICECHANGE; others are not looked at.
    void Dispatch(const WindowMessage& message);
    void OnPowerBroadcast(WPARAM event);
    // logind's PrepareForSleep: true before sleep, false after the resume.
    void OnPrepareForSleep(bool start);
    void OnDeviceChange(WPARAM event);
    void OnCommResult(const WindowMessage& message);

    // ---- PortOwner
    void RemovePort(const std::wstring& name) override;
    void RemoveAllPorts() override;

    // The close through the window or "Exit": the engine is handed back, the
    // service started, a failure shown; the program ends when it is dismissed.
    void FormClose();
    // A close asked by a signal: the same, but nothing is shown (failures go
    // to the log) and the program ends within the limits whatever happens.
    void CloseQuietly();
    // The program ends at once, without its loop (the display has gone): the
    // ports are closed and what the engine holds is written and let go, so
    // that the service started after this process takes it all over.
    void EndWithoutTheLoop();

    // Appends a line to a memo, after the lines the engine has queued.
    void AddLine(DebugTarget target, const std::wstring& text);
    // Lines queued by the engine reach their memos now.
    void FlushDebugLines();

    // For the tests' eyes.
    CommunicationCtrl* Startup() const { return StartupSession.get(); }
    bool SecondaryServerTried() const { return SecondaryServerTried_; }
    // The manager has answered the stop asked for at the start.
    bool StopAnswered() const;
    // The stop is answered, and the book holds what the service left or
    // the wait for its stop ran out: the ports open.
    bool PortsMayOpen() const;
    const PowerEvents* PowerWatch() const { return Power.get(); }
    bool Closing() const { return CloseStarted_; }
    const HandOver& HandOverState() const { return Links.HandOverState(); }
    bool Closed() const { return CloseFinished_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    void WireSignals();
    void SetCaption();
    SettingsPageValues PageValues() const;
    void ShowPageValues(const SettingsPageValues& values);
    void Deliver(DebugTarget target, const std::wstring& text);
    void Show(const std::wstring& text, std::function<void()> dismissed = {});

    // Engine owner (Unit2Engine.cpp).
    void StartEngine();
    void StopInterfaceService();
    void OnStopAnswered(const ServiceControlResult& result);
    // The ports open this long after the stop's answer (TForm2Options::
    // ServiceStopLimit) even while the stop runs on.
    void LimitTheWaitForTheStopsEnd();
    void OnServiceStopJobEnded();
    void StartInterfaceService();
    // Asks for the service's start, within the close's deadline as set.
    void AskForStart();
    // During the close, once both the stop's and the start's jobs are known:
    // asks for the start again when the manager took the stop last.
    void StartAgainAfterALateStop();
    void OnStartupDone();
    void OpenFoundPorts(bool startup);
    void OpenWaitingPorts();
    // Once the stop is answered and the book holds what the service left;
    // at once where the wait for the stop ran out (HandOver).
    void OpenWaitingPortsWhenTheyMay();
    // A port found held: while the service may still let it go, tried once
    // what it left is in the book; else on a back-off.
    void NoteHeldPort(const std::wstring& name);
    void RetryHeldPorts();
    void ReopenHeldPort(const std::wstring& name);
    // The port's controller knows whether it runs, is inert or is held.
    void OnPortOutcome(SerialCommCtrl& port, const std::wstring& name, bool startup);
    void CloseEngine();
    void WaitForCloseEnd();
    void FinishClose();
    void ShowWaitingForService();

    TForm2Options Options;
    // The settings file could not be read at start: Save never writes over it.
    std::optional<std::filesystem::path> UnreadableSettings;
    std::shared_ptr<DebugLineQueue> DebugLines;
    // The server links: the start-up link, the ports' machine links and
    // those kept past their port's close.
    EngineLinks Links;
    std::unique_ptr<CommunicationCtrl> StartupSession;
    WindowHandle CommWindow = NullWindow;
    WindowHandle DeviceWindow = NullWindow;
    std::unique_ptr<DeviceNotifier> DeviceWatch;
    std::unique_ptr<PowerEvents> Power;
    bool SecondaryServerTried_ = false;
    // Ports whose open failed because another program held them.
    std::unique_ptr<HeldPortRetries> HeldPorts;
    QTimer* HeldPortRetry = nullptr;
    // The held ports wait for the book to be whole.
    bool HeldPortsWaitForTheBook = false;
    // Ports wait for the service's stop: the start-up chain has ended / a
    // device arrived meanwhile.
    bool StartupPortsWaiting = false;
    bool ArrivalWaiting = false;
    bool CloseStarted_ = false;
    bool CloseFinished_ = false;
    bool Quiet = false;
    // It refused the stop (access denied): the service was left running.
    bool StopRefused = false;
    // Starts asked for at the close so far (a stop taken after one asks again).
    unsigned StartRound = 0;
    // The manager's numbers of the stop's job and of the latest start's job
    // (0: answered without a number, whose order is not known); none before
    // their answers.
    std::optional<std::uint32_t> StopJob;
    std::optional<std::uint32_t> StartJob;
    bool StartAnswered = false;
    bool StartEnded = false;
    std::wstring StartFailure;
    bool StartFailureShown = false;
    std::chrono::steady_clock::time_point StartDeadline;
    QTimer* CloseWait = nullptr;
};

// The one window of the program (null before it is made and after it is gone).
extern TForm2* Form2;
