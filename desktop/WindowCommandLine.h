// The window's command line: the help and version words and the refusal of
// an unknown argument, as the service has them (platform/service/
// CommandLine.h), besides Qt's own options, which the application object
// takes out of argv. The line is read before the application object exists
// (so --help needs no display), hence Qt's options are known here by name:
// those Qt 6's QCoreApplication, QGuiApplication, QApplication and its X11
// platform take on Linux, also written with two dashes, as Qt takes them.
// A Qt option that applies to another platform only (-display under the
// offscreen platform) is accepted and left to Qt, which ignores it.
//
// The systemd waiting mode (--start-service-after-window, ServiceReturn.h)
// is no part of this line: the entry runs it before reading it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/service/CommandLine.h"

struct WindowCommandLine {
    svc::CommandLineReading Reading;
    // The value of Qt's -platform option; "" when not given.
    std::string Platform;
};

// Reads args (args[0] the program path).
WindowCommandLine ReadWindowCommandLine(const std::vector<std::string>& args);

// The window's short usage text, ending in a line break.
std::string WindowUsageText(std::string_view programName);
