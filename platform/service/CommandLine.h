// The command line as both programs read it: the help words (-h, --help,
// /?), the version word (--version), the rule that one argument a program
// does not know refuses the whole line, the usage text's shape, and how help,
// version and a refusal are answered. They are answered before the program
// touches anything (settings, kept results, locks, the bus, ports), so a
// mistyped word never runs a program by hand. What each program accepts
// besides (the service's switches, the window's Qt options) is its own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace svc {

// The exit code of a refused command line (the usage on standard error).
inline constexpr int ExitUsage = 2;

bool IsHelpWord(std::string_view arg);
bool IsVersionWord(std::string_view arg);

// How many arguments from args[at] on the program takes as one of its own
// (1 for a switch, 2 for an option and its value); 0 for one it does not
// know.
using ArgumentTaker = std::function<std::size_t(const std::vector<std::string>& args, std::size_t at)>;

enum class CommandLineAsks { Run, Help, Version, Refused };

struct CommandLineReading {
    CommandLineAsks Asks = CommandLineAsks::Run;
    // Why the line is refused, in one line naming the argument; "" otherwise.
    std::string Fault;
};

// Reads args (args[0] the program path): each argument must be a help word,
// the version word or one that `takes` knows (an option's value included),
// else the line is refused, naming the first such argument. Help goes before
// the version, the version before a run.
CommandLineReading ReadCommandLineWith(const std::vector<std::string>& args, const ArgumentTaker& takes);

// The program's name as it was called (the last part of args[0]), `fallback`
// without one.
std::string ProgramNameOf(const std::vector<std::string>& args, std::string_view fallback);

// One row of a usage text: the words, what they do.
using UsageRow = std::pair<std::string_view, std::string_view>;

// "Usage: <name> <synopsis>", a blank line, the program's rows and the help
// and version rows in one aligned column, and, when given, a blank line and
// `closing` (one or more lines). Ends in a line break.
std::string UsageTextOf(std::string_view name, std::string_view synopsis, const std::vector<UsageRow>& rows,
                        std::string_view closing);

// Answers a line that asks for help (the usage on standard output, 0), the
// version ("<name> <version>" on standard output, 0) or is refused
// ("<name>: <fault>", a blank line and the usage on standard error,
// ExitUsage); none for a run, which the program goes on with.
std::optional<int> AnswerCommandLine(CommandLineAsks asks, std::string_view name, std::string_view fault,
                                     std::string_view usage);

}  // namespace svc
