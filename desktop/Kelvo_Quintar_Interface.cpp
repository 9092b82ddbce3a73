// Entry of the desktop program Kelvo_Quintar_Interface: the settings and test
// window. While it is open it runs the engine itself (the service is
// stopped); closing it, or SIGTERM / SIGINT, hands the engine back and
// starts the service again. Exit code 0, 1 after an exception or without a
// display.
#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "desktop/Unit2.h"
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
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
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
