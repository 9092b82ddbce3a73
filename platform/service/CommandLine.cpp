/*
 * Turns the program's argument list into one of four answers (run, help, version or refused),
 * builds the usage text and prints the answer. ReadCommandLineWith walks the arguments, asking the
 * program's taker about every word that is neither a help word nor the version word. ProgramNameOf
 * and UsageTextOf supply the name and text that AnswerCommandLine prints. The first unknown
 * argument refuses the line at once, even when a help word came before it, so a refusal outranks
 * help and version.
 */
#include "platform/service/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/text/Text.h"

namespace svc {

namespace {

// An argument shown in a refusal: cut, and its control characters masked,
// so that whatever was typed gives one short line.
std::string Shown(const std::string& arg) {
    // The cut counts bytes, not characters: a 200-byte argument is shown as its first 80 bytes in
    // quotes.
    constexpr std::size_t kLongestShown = 80;
    return "\"" + ControlsMasked(arg.substr(0, kLongestShown)) + "\"";
}

// These two rows end every usage text; the help row names two of the three help words, and its
// text adds the third.
constexpr std::string_view kHelpWords = "-h, --help";
constexpr std::string_view kHelpText = "this text (also /?)";
constexpr std::string_view kVersionWord = "--version";
constexpr std::string_view kVersionText = "the program's version";

}  // namespace

bool IsHelpWord(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "/?"; }

bool IsVersionWord(std::string_view arg) { return arg == kVersionWord; }

CommandLineReading ReadCommandLineWith(const std::vector<std::string>& args, const ArgumentTaker& takes) {
    bool help = false;
    bool version = false;
    // Starts at 1 because args[0] is the program path; i moves on by as many arguments as each
    // word takes.
    for (std::size_t i = 1; i < args.size();) {
        if (IsHelpWord(args[i]) || IsVersionWord(args[i])) {
            help = help || IsHelpWord(args[i]);
            version = version || IsVersionWord(args[i]);
            ++i;
            continue;
        }
        // Without a taker, every argument that is not a help or version word is unknown.
        const std::size_t taken = takes ? takes(args, i) : 0;
        if (taken == 0) {
            return {CommandLineAsks::Refused, "unknown argument " + Shown(args[i])};
        }
        // At least one argument remains here, so the subtraction cannot wrap: with 3 arguments, i
        // = 2 and taken = 2, 2 > 1 refuses the option for lacking its value.
        if (taken > args.size() - i) {
            return {CommandLineAsks::Refused, "option " + Shown(args[i]) + " needs a value"};
        }
        i += taken;
    }
    // Help is checked before version, so "--version -h" asks for help.
    if (help) return {CommandLineAsks::Help, {}};
    if (version) return {CommandLineAsks::Version, {}};
    // The default reading is a run with an empty fault.
    return {};
}

std::string ProgramNameOf(const std::vector<std::string>& args, std::string_view fallback) {
    // "/usr/bin/tool" gives "tool"; an empty list or a path whose last part is empty falls back.
    const std::string name = args.empty() ? std::string() : std::filesystem::path(args.front()).filename().string();
    return name.empty() ? std::string(fallback) : name;
}

std::string UsageTextOf(std::string_view name, std::string_view synopsis, const std::vector<UsageRow>& rows,
                        std::string_view closing) {
    // The caller's rows are copied so that the help and version rows can be added after them.
    std::vector<UsageRow> all = rows;
    all.emplace_back(kHelpWords, kHelpText);
    all.emplace_back(kVersionWord, kVersionText);
    // Every row is padded to the widest words plus two spaces: with "-p PORT" (7) and "-h, --help"
    // (10), width is 10, and "-p PORT" gets 5 spaces, so every text starts in the same column.
    std::size_t width = 0;
    for (const auto& [words, text] : all) {
        width = std::max(width, words.size());
    }
    std::string usage = "Usage: " + std::string(name);
    if (!synopsis.empty()) {
        usage += " " + std::string(synopsis);
    }
    usage += "\n\n";
    for (const auto& [words, text] : all) {
        usage += "  " + std::string(words) + std::string(width - words.size() + 2, ' ') + std::string(text) + "\n";
    }
    if (!closing.empty()) {
        usage += "\n" + std::string(closing);
        // A closing that lacks a final line break gets one, so the text always ends in a line
        // break.
        if (usage.back() != '\n') {
            usage += '\n';
        }
    }
    return usage;
}

std::optional<int> AnswerCommandLine(CommandLineAsks asks, std::string_view name, std::string_view fault,
                                     std::string_view usage) {
    const std::string named(name);
    switch (asks) {
        case CommandLineAsks::Help:
            // The usage is a string_view with no terminating NUL, hence fwrite with its size
            // rather than a %s format.
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            std::fflush(stdout);
            return 0;
        case CommandLineAsks::Version:
            // named is a std::string copy so %s has a NUL-terminated text; the version comes from
            // a build-time macro.
            std::printf("%s %s\n", named.c_str(), KELVO_VERSION);
            std::fflush(stdout);
            return 0;
        case CommandLineAsks::Refused:
            // %.*s prints fault and usage by their sizes, since neither view is NUL-terminated.
            std::fprintf(stderr, "%s: %.*s\n\n%.*s", named.c_str(), static_cast<int>(fault.size()), fault.data(),
                         static_cast<int>(usage.size()), usage.data());
            std::fflush(stderr);
            return ExitUsage;
        case CommandLineAsks::Run:
            break;
    }
    // Only a run gets no exit code.
    return std::nullopt;
}

}  // namespace svc
