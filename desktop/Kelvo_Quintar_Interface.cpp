// Entry of the desktop program Kelvo_Quintar_Interface: the settings and test
// window. While it is open it runs the engine itself (the service is
// stopped); closing it, or SIGTERM / SIGINT / SIGHUP, hands the engine back
// and starts the service again. Exit code 0; 1 after an exception, without a
// display or one that cannot be reached, when a window is already open, or
// when the window's lock cannot be taken.
//
//   Kelvo_Quintar_Interface [Qt options]  the window (-platform offscreen, -style fusion, ...)
//   Kelvo_Quintar_Interface --help        (-h, /?) the usage; --version the version
//
// Help and version exit 0, an argument it does not know gives the usage on
// standard error and exit 2, all before anything is touched. Run by systemd
// with --start-service-after-window it is no window but the waiting unit
// that starts the service again once the window has ended (ServiceReturn.h).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/DesktopServiceControl.h"
#include "desktop/ServiceReturn.h"
#include "desktop/SingleWindow.h"
#include "desktop/Unit2.h"
#include "desktop/WindowCommandLine.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "engine/server/Ceventctrl.h"
#include "platform/service/CommandLine.h"
#include "platform/service/ExitDeadline.h"
#include "platform/service/OpenFilesLimit.h"
#include "platform/service/StopSignals.h"
#include "platform/text/Text.h"

namespace {

constexpr int ExitFailure = 1;
// What the end after the window may take (the event sender's stop).
constexpr std::chrono::seconds ExitLimit{5};
// How long a stop signal waits for the main loop to take it. The loop may
// hang in the display's library (an X server that stopped answering): the
// program then ends without it, as its close would.
constexpr std::chrono::milliseconds StopLoopLimit{2'000};
// How long that end waits for the manager to take the service's start: as
// long as the close after a signal.
constexpr std::chrono::milliseconds StopServiceStartLimit{3'000};
// How long the program's end after the window may take before a stop signal
// ends it without its loop: the event sender's stop, and a margin.
constexpr std::chrono::milliseconds StopEndLimit = ExitLimit + std::chrono::seconds{3};

// What the program exits with should a stop signal end it without its
// loop: what it would have given had the loop taken the signal.
std::atomic<int> exitCodeAtStop{0};

// Standard error as it was while the display's library writes its own lines
// to it (see HoldStandardError); -1 when not held.
std::atomic<int> standardError{-1};

// Puts standard error back (any thread; again and again).
void RestoreStandardError() {
    const int saved = standardError.load();
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
    }
}

// The X library prints its own lines ("Authorization required, but no
// authorization protocol specified" and an empty one) straight to standard
// error while the application object connects. They are held in a memory
// file and passed on once the display is open (see PassOnHeldStandardError),
// so a display that refuses gives only the program's one line.
int HoldStandardError() {
    std::fflush(stderr);
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int held = memfd_create("held-standard-error", MFD_CLOEXEC);
    if (saved < 0 || held < 0 || dup2(held, STDERR_FILENO) < 0) {
        if (saved >= 0) {
            close(saved);
        }
        if (held >= 0) {
            close(held);
        }
        return -1;
    }
    // Kept open for the process's life: another thread may still put it back.
    standardError.store(saved);
    return held;
}

void PassOnHeldStandardError(int held) {
    if (held < 0) {
        return;
    }
    std::fflush(stderr);
    RestoreStandardError();
    char buffer[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(held, buffer, sizeof buffer, at)) > 0; at += n) {
        for (ssize_t put = 0; put < n;) {
            const ssize_t written = write(STDERR_FILENO, buffer + put, static_cast<std::size_t>(n - put));
            if (written <= 0) {
                break;
            }
            put += written;
        }
    }
    close(held);
}

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Qt aborts with a core dump when it finds no display; say what is missing instead.
// A platform named on the command line (-platform offscreen) counts as one.
bool HasDisplay(const std::string& platform) {
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM") || !platform.empty();
}

// Qt's messages while the application object connects to the display: kept
// back, so that a display that cannot be reached gives one line and exit 1
// instead of Qt's abort with a core dump; passed on once the display is open.
struct HeldMessage {
    QtMsgType Type;
    std::string Category;
    QString Text;
};
std::vector<HeldMessage>& HeldMessages() {
    static std::vector<HeldMessage> held;
    return held;
}
QtMessageHandler passOn = nullptr;

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string("(not set)") : std::string(value);
}

void HoldStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        HeldMessages().push_back({type, context.category != nullptr ? context.category : "", text});
        return;
    }
    RestoreStandardError();
    // The first message says what failed ("could not connect to display :1").
    const QString reason = HeldMessages().empty() ? text : HeldMessages().front().Text;
    std::cerr << "Kelvo_Quintar_Interface: cannot open the display (DISPLAY=" << Variable("DISPLAY")
              << ", WAYLAND_DISPLAY=" << Variable("WAYLAND_DISPLAY") << "): " << reason.toStdString()
              << "; as root, the display's owner must allow it (xhost +si:localuser:root)\n";
    std::_Exit(ExitFailure);
}

// Called when the display's connection broke, before Qt ends the program.
std::function<void()> displayGone;

// Qt's messages while the window runs. When the display's connection breaks
// (its server died, the window was force-quit) Qt says so and calls exit(1)
// at once, whose static destructors would race the engine's threads (a crash
// in the TLS library under a running exchange): the engine is handed on
// first, and the program ends without them.
void WatchRunningMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (passOn != nullptr) {
        passOn(type, context, text);
    } else {
        std::cerr << qFormatLogMessage(type, context, text).toStdString() << '\n';
    }
    if (type == QtWarningMsg && text.contains(QLatin1String("connection broke"))) {
        RestoreStandardError();
        LogWarning("the display has gone: the window ends at once, its results handed on to the service");
        if (displayGone) {
            displayGone();
        }
        std::_Exit(ExitFailure);
    }
}

void PassOnStartMessages() {
    qInstallMessageHandler(WatchRunningMessage);
    for (const HeldMessage& message : HeldMessages()) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.Category.c_str());
        qt_message_output(message.Type, context, message.Text);
    }
    HeldMessages().clear();
}

void ShowException(const char* what) {
    QMessageBox::critical(nullptr, QString::fromLatin1(kApplicationTitle), QString::fromUtf8(what));
}

}  // namespace

int main(int argc, char** argv) {
    // Run by systemd as the transient service a window made: no window.
    if (argc >= 2 && std::string(argv[1]) == kBringBackSwitch) {
        return RunBringBack(argc - 2, argv + 2);
    }
    // Answered before anything else: a mistyped word must not stop the
    // service, take the window's lock or the ports, nor need a display.
    const std::vector<std::string> args(argv, argv + argc);
    const WindowCommandLine commandLine = ReadWindowCommandLine(args);
    {
        const std::string name = svc::ProgramNameOf(args, "Kelvo_Quintar_Interface");
        if (const auto exitCode = svc::AnswerCommandLine(commandLine.Reading.Asks, name, commandLine.Reading.Fault,
                                                         WindowUsageText(name))) {
            return *exitCode;
        }
    }
    // Before any thread exists, so only the stop signals' thread reads them.
    svc::BlockStopSignals();
    const ServiceStopped serviceStopped = std::make_shared<std::atomic<bool>>(false);
    // From the start: the display may hang the main thread from its connection on.
    svc::StopSignalThread stopSignals(StopLoopLimit, StopEndLimit, [serviceStopped](int signal) {
        RestoreStandardError();
        LogWarning("stop signal " + std::to_string(signal) + ": the window does not answer; ending without it");
        // The engine's threads still hold the ports: the start is asked for
        // once this process has ended, never beside them.
        if (serviceStopped->load() && !StartTheServiceOnceThisProcessHasEnded()) {
            StartUnitWithin(svc::UnitName(QuintarServiceName), StopServiceStartLimit);
        }
        // The window's lock ends with the process.
        _exit(exitCodeAtStop.load());
    });
    // Every server link holds descriptors: far more than the usual soft limit.
    svc::RaiseOpenFilesLimit();

    if (!HasDisplay(commandLine.Platform)) {
        std::cerr << "Kelvo_Quintar_Interface: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): start it "
                     "on the desktop, or without one with QT_QPA_PLATFORM=offscreen\n";
        return ExitFailure;
    }
    // Before the bus is asked to stop the service: a second window would
    // start it again at its close while this one holds the ports.
    WindowLocks windowLock;
    if (windowLock.Outcome() == SingleWindowLock::State::OtherWindow) {
        const pid_t other = windowLock.OtherProcess();
        std::cerr << "Kelvo_Quintar_Interface: a window is already open ("
                  << (other > 0 ? "process " + std::to_string(other) + ", user " + ProcessUserName(other)
                                : std::string("its process id is unknown"))
                  << ", lock " << windowLock.File().string() << "); only one may run at a time\n";
        exitCodeAtStop.store(ExitFailure);
    }
    // Said and settled before the display is opened: one that does not
    // answer still gives the reason, and a stop signal the refusal's code.
    if (windowLock.Outcome() == SingleWindowLock::State::Unavailable) {
        exitCodeAtStop.store(ExitFailure);
        LogError(WideToUtf8(NoWindowLockMessage(windowLock.Deciding())));
    }
    passOn = qInstallMessageHandler(HoldStartMessage);
    const int heldStandardError = HoldStandardError();
    QApplication application(argc, argv);
    PassOnHeldStandardError(heldStandardError);
    PassOnStartMessages();
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    // Without the lock a second window could not be refused: none runs.
    if (windowLock.Outcome() == SingleWindowLock::State::Unavailable) {
        ShowRefusal(NoWindowLockMessage(windowLock.Deciding()), stopSignals);
        return ExitFailure;
    }
    // Started from a launcher (through pkexec) nobody reads standard error.
    if (windowLock.Outcome() == SingleWindowLock::State::OtherWindow) {
        ShowRefusal(OtherWindowMessage(windowLock.Deciding()), stopSignals);
        return ExitFailure;
    }
    // Whatever takes a lock file from its name (a "stale lock" removed, a
    // restore, the settings folder moved) would let a second window in: the
    // locks are looked at, and taken again, while the window runs.
    QTimer keepWindowLocks;
    QObject::connect(&keepWindowLocks, &QTimer::timeout, [&windowLock] { windowLock.Keep(); });
    keepWindowLocks.start(kWindowLockLookMs);
    int exitCode = 0;
    try {
        TForm2Options options;
        ServiceControlOptions bus;
        bus.BringBack = BringBackAfterThisWindow();
        options.Service = std::make_shared<BusServiceControl>(bus, serviceStopped);
        options.ListenToPowerEvents = true;
        auto form = std::make_unique<TForm2>(std::move(options));
        stopSignals.HandToLoop(&application, [&form](int) {
            if (form) {
                form->CloseQuietly();
            }
        });
        displayGone = [&form] {
            if (form) {
                form->EndWithoutTheLoop();
            }
        };
        // However this block is left, before `form` goes.
        struct HandOff {
            svc::StopSignalThread& Signals;
            ~HandOff() {
                Signals.StopHandingToLoop();
                displayGone = nullptr;
            }
        } const handOff{stopSignals};
        form->show();
        QApplication::exec();
        form.reset();
    } catch (const std::exception& e) {
        exitCodeAtStop.store(ExitFailure);
        ShowException(e.what());
        exitCode = ExitFailure;
    } catch (...) {
        exitCodeAtStop.store(ExitFailure);
        ShowException("");
        exitCode = ExitFailure;
    }
    {
        // The event sender finishes within the limit; should it hang, the
        // program still ends.
        svc::ExitDeadline deadline(ExitLimit, exitCode, "closing the engine");
        EquipmentEventCtrl::DestroyInstance();
    }
    return exitCode;
}
