// Entry of the service program Kelvo_Quintar_Interface_Service.
//
//   Kelvo_Quintar_Interface_Service            run in the foreground (by hand or by systemd)
//   Kelvo_Quintar_Interface_Service -INSTALL   install the systemd unit (also /install, any case)
//   Kelvo_Quintar_Interface_Service -UNINSTALL remove it; -SILENT hides the success message
//   Kelvo_Quintar_Interface_Service --help     (-h, /?) the usage; --version the version
//
// The unit goes into /etc/systemd/system, or into $KELVO_UNIT_FOLDER when
// set: that must be a folder systemd reads units from (`systemctl enable`
// looks nowhere else), so the variable is for tests and for such folders.
// Lines go to standard error; under systemd they carry the journal's
// priority prefixes ("<4>warning: ...").
//
// Exit code 0 after a clean stop (SIGTERM, SIGINT, SIGHUP), a successful
// installation or removal, the usage or the version; 1 after any failure;
// 2 for an argument the program does not know (the usage on standard error).
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/service/CommandLine.h"
#include "platform/service/ExitDeadline.h"
#include "platform/service/OpenFilesLimit.h"
#include "platform/service/StopSignals.h"
#include "service/Cmainservicectrl.h"
#include "service/KelvoSvcMgr.h"
#include "service/Service_Unit2.h"

namespace {

constexpr int ExitFailure = 1;
// Beyond the engine's own limit, what the rest of the end may take.
constexpr std::chrono::seconds ExitMargin{3};

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything else: a mistyped switch must not start the
    // service by hand, read its settings or take over its kept results.
    {
        const std::vector<std::string> args(argv, argv + argc);
        const std::string name = svc::ProgramNameOf(args, "Kelvo_Quintar_Interface_Service");
        const svc::CommandLineReading reading = ReadServiceCommandLine(args);
        if (const auto exitCode = svc::AnswerCommandLine(reading.Asks, name, reading.Fault, UsageText(name))) {
            return *exitCode;
        }
    }
    // First of all: a stop signal from now on waits for the main loop instead
    // of killing the process, and before any thread exists, so every thread
    // inherits the blocked mask and the stop signals reach only the watcher.
    svc::BlockStopSignals();
    // Every server link holds descriptors: far more than the usual soft limit.
    svc::RaiseOpenFilesLimit();

    auto application = std::make_unique<TKelvoServiceApplication>(argc, argv);
    Application = application.get();
    int exitCode = 0;
    try {
        if (!application->DelayInitialize() || application->Installing()) {
            application->Initialize();
        }
        application->CreateForm(Quintar_Interface_Service);
        application->Run();
        exitCode = application->ExitCode();
    } catch (const std::exception& e) {
        ShowException(e.what());
        exitCode = ExitFailure;
    } catch (...) {
        ShowException("");
        exitCode = ExitFailure;
    }
    {
        // The engine closes its ports and finishes its work within its limit;
        // should it hang, the program still ends.
        svc::ExitDeadline deadline(EngineStopLimit + ExitMargin, exitCode, "closing the engine");
        application->DestroyComponents();
        Quintar_Interface_Service = nullptr;
    }
    Application = nullptr;
    application.reset();
    return exitCode;
}
