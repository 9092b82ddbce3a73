// Entry of the desktop program Kelvo_Quintar_Interface: the settings and test
// window. While it is open it runs the engine itself (the service is
// stopped); closing it, or SIGTERM / SIGINT, hands the engine back and
// starts the service again. Exit code 0; 1 after an exception, without a
// display or one that cannot be reached, when a window is already open, or
// when the window's lock cannot be taken.
#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/SingleWindow.h"
#include "desktop/Unit2.h"
#include "platform/log/Log.h"
#include "engine/server/Ceventctrl.h"
#include "platform/service/ExitDeadline.h"
#include "platform/service/OpenFilesLimit.h"
#include "platform/service/StopSignals.h"

namespace {

constexpr int ExitFailure = 1;
// What the end after the window may take (the event sender's stop).
constexpr std::chrono::seconds ExitLimit{5};

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Qt aborts with a core dump when it finds no display; say what is missing instead.
bool HasDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM"); }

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
    // The first message says what failed ("could not connect to display :1").
    const QString reason = HeldMessages().empty() ? text : HeldMessages().front().Text;
    std::cerr << "Kelvo_Quintar_Interface: cannot open the display (DISPLAY=" << Variable("DISPLAY")
              << ", WAYLAND_DISPLAY=" << Variable("WAYLAND_DISPLAY") << "): " << reason.toStdString()
              << "; as root, the display's owner must allow it (xhost +si:localuser:root)\n";
    std::_Exit(ExitFailure);
}

void PassOnStartMessages() {
    qInstallMessageHandler(passOn);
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
    // Before any thread exists, so only the main loop's watcher reads them.
    svc::BlockStopSignals();
    // Every server link holds descriptors: far more than the usual soft limit.
    svc::RaiseOpenFilesLimit();

    if (!HasDisplay()) {
        std::cerr << "Kelvo_Quintar_Interface: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): start it "
                     "on the desktop, or without one with QT_QPA_PLATFORM=offscreen\n";
        return ExitFailure;
    }
    // Before the bus is asked to stop the service: a second window would
    // start it again at its close while this one holds the ports.
    const SingleWindowLock windowLock(WindowLockFolder());
    if (windowLock.Outcome() == SingleWindowLock::State::OtherWindow) {
        const pid_t other = windowLock.OtherProcess();
        std::cerr << "Kelvo_Quintar_Interface: a window is already open ("
                  << (other > 0 ? "process " + std::to_string(other) : std::string("its process id is unknown"))
                  << ", lock " << windowLock.File().string() << "); only one may run at a time\n";
        return ExitFailure;
    }
    passOn = qInstallMessageHandler(HoldStartMessage);
    QApplication application(argc, argv);
    PassOnStartMessages();
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    // Without the lock a second window could not be refused: none runs.
    if (windowLock.Outcome() == SingleWindowLock::State::Unavailable) {
        RefuseWithoutWindowLock(windowLock);
        return ExitFailure;
    }
    int exitCode = 0;
    try {
        TForm2Options options;
        options.Service = std::make_shared<BusServiceControl>();
        options.ListenToPowerEvents = true;
        auto form = std::make_unique<TForm2>(std::move(options));
        svc::StopSignalWatcher stopSignals([&form](int) {
            if (form) {
                form->CloseQuietly();
            }
        });
        form->show();
        QApplication::exec();
        form.reset();
    } catch (const std::exception& e) {
        ShowException(e.what());
        exitCode = ExitFailure;
    } catch (...) {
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
