/*
 * Reads the window's command line through the service's common reader. It hands the reader a
 * callback that, for the argument at a position, returns how many arguments a Qt option there
 * takes: 1 for a switch or an option joined to its value by '=', 2 for an option and its separate
 * value, 0 otherwise. The same callback keeps the value of each -platform it sees, so the last one
 * given is what remains. The usage text is the service's form, with Qt's options added.
 */
#include "desktop/WindowCommandLine.h"

#include <algorithm>

namespace {

// Qt's options without a value.
constexpr std::string_view kQtSwitches[] = {
    "-reverse", "-widgetcount", "-testability", "-nograb", "-dograb",
    "-qdevel", "-qdebug",  // no longer used, still taken out
};

// Qt's options whose value is the next argument.
constexpr std::string_view kQtOptionsWithValue[] = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-style", "-stylesheet", "-session",
    "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-qmljsdebugger",
    // X11's, for its platform only
    "-display", "-geometry", "-title", "-icon", "-name", "-visual",
};

// Qt's options that also take their value after '='.
constexpr std::string_view kQtOptionsJoined[] = {"-style=", "-stylesheet=", "-qmljsdebugger="};

constexpr std::string_view kPlatformOption = "-platform";

// Qt takes "--reverse" as "-reverse".
std::string_view AsQtReadsIt(std::string_view arg) {
    // A bare "--" is left as it is. For example, "--style" becomes "-style" and "-style" is
    // unchanged.
    return arg.size() > 2 && arg.starts_with("--") ? arg.substr(1) : arg;
}

template <std::size_t N>
bool IsOneOf(std::string_view arg, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), arg) != std::end(names);
}

// A joined option counts only with text after '=': "-style=fusion" gives 1, and "-style=" alone
// gives 0. An option with a value gives 2 even as the last argument, so the caller checks that the
// next argument exists before reading it.
std::size_t TakesQtOption(const std::vector<std::string>& args, std::size_t at) {
    const std::string_view arg = AsQtReadsIt(args[at]);
    if (IsOneOf(arg, kQtSwitches)) return 1;
    if (IsOneOf(arg, kQtOptionsWithValue)) return 2;
    for (const std::string_view joined : kQtOptionsJoined) {
        if (arg.size() > joined.size() && arg.starts_with(joined)) return 1;
    }
    return 0;
}

}  // namespace

WindowCommandLine ReadWindowCommandLine(const std::vector<std::string>& args) {
    WindowCommandLine line;
    line.Reading = svc::ReadCommandLineWith(args, [&line](const std::vector<std::string>& all, std::size_t at) {
        const std::size_t taken = TakesQtOption(all, at);
        // Qt uses the last one given.
        if (taken == 2 && at + 1 < all.size() && AsQtReadsIt(all[at]) == kPlatformOption) {
            line.Platform = all[at + 1];
        }
        return taken;
    });
    return line;
}

std::string WindowUsageText(std::string_view programName) {
    return svc::UsageTextOf(programName, "[Qt options]",
                            {{"(no option)", "open the window (the service is stopped until it closes)"}},
                            "Qt's own options (-platform offscreen, -style fusion, -reverse, ...) are accepted too.\n");
}
