// The command-line rule both programs share, over a program of its own that
// takes "-s" alone and "-o" with a value: what an option's value may be, an
// option whose value is missing, and the usage text's column.
#include "platform/service/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Stands in for the program's own option reader. It tells ReadCommandLineWith how many arguments
// the word at `at` takes: 1 for "-s", 2 for "-o" and its value, and 0 for a word the program does
// not know. The cases show what the reader does with a 0 or with a 2 on the last argument.
std::size_t TakesSAndO(const std::vector<std::string>& args, std::size_t at) {
    if (args[at] == "-s") return 1;
    if (args[at] == "-o") return 2;
    return 0;
}

// The cases trace the order of the rules. "-o" swallows the next word, even "--help", so that word
// is never read as help. Help outranks version in either order. Help does not hide a later unknown
// word or a missing value: those still refuse, naming the first offender.
TEST(ReadCommandLineWith, TakesTheProgramsOwnArgumentsAndRefusesTheFirstUnknownOne) {
    using svc::CommandLineAsks;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        CommandLineAsks asks;
        std::string fault;
    };
    const Case cases[] = {
        {"nothing", {"prog"}, CommandLineAsks::Run, ""},
        {"no program path", {}, CommandLineAsks::Run, ""},
        {"own switch and option", {"prog", "-s", "-o", "x"}, CommandLineAsks::Run, ""},
        {"an option's value may look like anything", {"prog", "-o", "-x"}, CommandLineAsks::Run, ""},
        {"even like a help word", {"prog", "-o", "--help"}, CommandLineAsks::Run, ""},
        {"help among own arguments", {"prog", "-o", "x", "-h"}, CommandLineAsks::Help, ""},
        {"help before the version, in any order", {"prog", "--version", "/?"}, CommandLineAsks::Help, ""},
        {"version", {"prog", "-s", "--version"}, CommandLineAsks::Version, ""},
        {"unknown after help", {"prog", "--help", "-x"}, CommandLineAsks::Refused, "unknown argument \"-x\""},
        {"first unknown named", {"prog", "a", "b"}, CommandLineAsks::Refused, "unknown argument \"a\""},
        {"a value without its option", {"prog", "x"}, CommandLineAsks::Refused, "unknown argument \"x\""},
        {"option last, no value", {"prog", "-s", "-o"}, CommandLineAsks::Refused, "option \"-o\" needs a value"},
        {"option last after help", {"prog", "-h", "-o"}, CommandLineAsks::Refused, "option \"-o\" needs a value"},
        {"control characters masked", {"prog", "a\nb\tc"}, CommandLineAsks::Refused, "unknown argument \"a?b?c\""},
        {"a long word cut", {"prog", std::string(300, 'y')}, CommandLineAsks::Refused,
         "unknown argument \"" + std::string(80, 'y') + "\""},
    };
    // The enum is compared as an int so that a mismatch prints as a readable number.
    for (const Case& c : cases) {
        const svc::CommandLineReading reading = svc::ReadCommandLineWith(c.args, TakesSAndO);
        EXPECT_EQ(static_cast<int>(reading.Asks), static_cast<int>(c.asks)) << c.what;
        EXPECT_EQ(reading.Fault, c.fault) << c.what;
    }
}

// The fallback covers both an empty first argument and no arguments at all. Only the part after
// the last '/' of the first argument is kept.
TEST(ProgramNameOf, IsTheLastPartOfThePathOrTheFallback) {
    EXPECT_EQ(svc::ProgramNameOf({"/opt/kelvo/Prog", "-x"}, "Fallback"), "Prog");
    EXPECT_EQ(svc::ProgramNameOf({"Prog"}, "Fallback"), "Prog");
    EXPECT_EQ(svc::ProgramNameOf({""}, "Fallback"), "Fallback");
    EXPECT_EQ(svc::ProgramNameOf({}, "Fallback"), "Fallback");
}

// The help and version rows join the program's rows in one column, however
// long its own words are.
TEST(UsageTextOf, PutsEveryRowsTextInOneColumn) {
    // The text column is the longest left-hand text plus two spaces. "-h, --help" is 10
    // characters, so every text starts at 2 + 10 + 2 = 14. The second call's 19-character row
    // pushes it to 23. An empty synopsis drops the space after the name, and an empty closing line
    // drops the closing paragraph with its blank line.
    EXPECT_EQ(svc::UsageTextOf("prog", "[-s]", {{"-s", "one"}, {"-o VALUE", "two"}}, "Closing line."),
              "Usage: prog [-s]\n"
              "\n"
              "  -s          one\n"
              "  -o VALUE    two\n"
              "  -h, --help  this text (also /?)\n"
              "  --version   the program's version\n"
              "\n"
              "Closing line.\n");
    EXPECT_EQ(svc::UsageTextOf("prog", "", {{"(no option as such)", "run"}}, ""),
              "Usage: prog\n"
              "\n"
              "  (no option as such)  run\n"
              "  -h, --help           this text (also /?)\n"
              "  --version            the program's version\n");
}

}  // namespace
