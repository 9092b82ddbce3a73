// The window's command line read in-process: Qt's options beside the help
// and version words, as the application object would take them out of argv.
#include "desktop/WindowCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using svc::CommandLineAsks;

// Each case puts its words after a program name, reads them, and checks three results: what the
// line asks for, the fault text and the platform value read. The case "--help" then "-x" shows
// that an unknown word refuses the line even after a help word.
TEST(ReadWindowCommandLine, TakesQtsOptionsWithTheirValuesAndRefusesAnyOtherWord) {
    // One row per command line; fault is empty where the line is accepted, and platform is empty
    // where no platform value is read, as in every refused row.
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the program path
        CommandLineAsks asks;
        const char* fault;     // "" for none
        const char* platform;  // -platform's value as read
    };
    // The rows hold two rules: a value taken by a Qt option is never read as a word of its own, so
    // "-style --help" runs; and help words are exact, so "-help" and "--hepl" are refused.
    const Case cases[] = {
        {"nothing", {}, CommandLineAsks::Run, "", ""},
        {"a platform", {"-platform", "offscreen"}, CommandLineAsks::Run, "", "offscreen"},
        {"the last platform counts", {"--platform", "xcb", "-platform", "offscreen"}, CommandLineAsks::Run, "",
         "offscreen"},
        {"help after a platform", {"-platform", "offscreen", "--help"}, CommandLineAsks::Help, "", "offscreen"},
        {"help before a style", {"/?", "-style", "fusion"}, CommandLineAsks::Help, "", ""},
        {"version after a Qt switch", {"-reverse", "--version"}, CommandLineAsks::Version, "", ""},
        {"Qt's options, one or two dashes, '=' where Qt takes it",
         {"-style=fusion", "--reverse", "-widgetcount", "--qwindowtitle", "T", "-qwindowgeometry", "640x480",
          "-stylesheet=a.qss", "-stylesheet", "b.qss", "-session", "s", "-platformtheme", "gtk3", "-plugin", "p",
          "-qwindowicon", "i.png", "-platformpluginpath", "/p", "-testability", "-qmljsdebugger=port:1"},
         CommandLineAsks::Run, "", ""},
        {"X11's options", {"-display", ":1", "-geometry", "10x10", "-title", "T", "-icon", "i", "-name", "n",
                           "-visual", "v", "-nograb", "-dograb"},
         CommandLineAsks::Run, "", ""},
        {"a value that looks like help is Qt's value", {"-style", "--help"}, CommandLineAsks::Run, "", ""},
        {"mistyped help", {"--hepl"}, CommandLineAsks::Refused, "unknown argument \"--hepl\"", ""},
        {"an unknown switch", {"-x"}, CommandLineAsks::Refused, "unknown argument \"-x\"", ""},
        {"unknown after help", {"--help", "-x"}, CommandLineAsks::Refused, "unknown argument \"-x\"", ""},
        {"help words are exact", {"-help"}, CommandLineAsks::Refused, "unknown argument \"-help\"", ""},
        {"a version word Qt does not have", {"-v"}, CommandLineAsks::Refused, "unknown argument \"-v\"", ""},
        {"'=' where Qt takes none", {"-platform=offscreen"}, CommandLineAsks::Refused,
         "unknown argument \"-platform=offscreen\"", ""},
        {"'=' with nothing after it", {"-style="}, CommandLineAsks::Refused, "unknown argument \"-style=\"", ""},
        {"a word without a dash", {"-reverse", "settings"}, CommandLineAsks::Refused,
         "unknown argument \"settings\"", ""},
        {"two dashes alone", {"--"}, CommandLineAsks::Refused, "unknown argument \"--\"", ""},
        {"a Qt option without its value", {"-reverse", "-style"}, CommandLineAsks::Refused,
         "option \"-style\" needs a value", ""},
        {"the waiting mode's switch only comes first", {"-reverse", "--start-service-after-window", "1", "2"},
         CommandLineAsks::Refused, "unknown argument \"--start-service-after-window\"", ""},
    };
    for (const Case& c : cases) {
        // The reader gets the program path first, as argv[0] would hold it, and the case's words
        // follow it.
        std::vector<std::string> args{"Kelvo_Quintar_Interface"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const WindowCommandLine line = ReadWindowCommandLine(args);
        // The asks are compared as numbers, so a mismatch prints both values; each message carries
        // the case's name in place of a scoped trace.
        EXPECT_EQ(static_cast<int>(line.Reading.Asks), static_cast<int>(c.asks)) << c.what;
        EXPECT_EQ(line.Reading.Fault, c.fault) << c.what;
        EXPECT_EQ(line.Platform, c.platform) << c.what;
    }
}

// Only presence is checked: the program name as given after "Usage:", both help words, the version
// word, and Qt with its -platform option, in any order.
TEST(WindowUsageText, NamesTheWindowsWordsAndQtsOptions) {
    const std::string text = WindowUsageText("Kelvo_Quintar_Interface");
    for (const char* word : {"Usage: Kelvo_Quintar_Interface", "--help", "/?", "--version", "Qt", "-platform"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word;
    }
    // The text ends with a newline, so written out as it is, it leaves the terminal on a fresh
    // line.
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
