/*
 * Writes each log line either to a process-wide sink set by SetLogSink or, when none is set, to
 * standard error. LogLine and SetLogSink share one mutex, so a sink is never swapped while a line
 * is being written. The mutex and the sink are function-local statics, built on first use. On
 * standard error, each line is checked against the JOURNAL_STREAM value captured once, and a
 * syslog priority prefix is added only when standard error is that stream.
 */
#include "platform/log/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}

// Empty until SetLogSink stores a callable; an empty function means lines go to standard error.
LogSink& Sink() {
    static LogSink sink;
    return sink;
}

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// Set by systemd for a service whose output goes to the journal.
constexpr const char* kJournalStreamVariable = "JOURNAL_STREAM";

// The variable as the program found it; read once, so that a line never
// reads the environment while another thread may change it.
const char* JournalStream() {
    static const std::optional<std::string> value = []() -> std::optional<std::string> {
        const char* found = std::getenv(kJournalStreamVariable);
        return found != nullptr ? std::optional<std::string>(found) : std::nullopt;
    }();
    return value ? value->c_str() : nullptr;
}

}  // namespace

std::string_view JournalPriorityPrefix(LogLevel level) {
    switch (level) {
    case LogLevel::Debug: return "<7>";
    case LogLevel::Info: return "<6>";
    case LogLevel::Warning: return "<4>";
    case LogLevel::Error: return "<3>";
    }
    return "";
}

bool IsJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int consumed = 0;
    // %n records how many characters the two numbers used, and the terminator check rejects
    // trailing text: "12:34x" makes sscanf return 2 but is refused.
    if (std::sscanf(journalStream, "%llu:%llu%n", &device, &inode, &consumed) != 2 ||
        journalStream[consumed] != '\0') {
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return false;
    }
    // The casts matter because the types of st_dev and st_ino differ by platform.
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

void LogLine(LogLevel level, std::string_view text) {
    // The mutex is not recursive, so a sink must not call LogLine or SetLogSink itself.
    std::scoped_lock lock(SinkMutex());
    if (Sink()) {
        Sink()(level, text);
        return;
    }
    // Standard error is looked at for every line: it may be redirected
    // meanwhile, and lines are few.
    const std::string_view prefix =
        IsJournalStream(JournalStream(), STDERR_FILENO) ? JournalPriorityPrefix(level) : "";
    // %.*s prints a string_view without needing a terminator; for example, a Warning on the
    // journal prints "<4>warning: text".
    std::fprintf(stderr, "%.*s%s: %.*s\n", static_cast<int>(prefix.size()), prefix.data(), LevelName(level),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

std::string SystemErrorText(int error) {
    // The message is copied at once, because a later strerror call may overwrite its buffer.
    const std::string text = std::strerror(error);
    if (error == EMFILE) {
        return "the program has run out of open files (" + text + ")";
    }
    if (error == ENFILE) {
        return "the system has run out of open files (" + text + ")";
    }
    return text;
}

LogSink SetLogSink(LogSink sink) {
    std::scoped_lock lock(SinkMutex());
    // The sink is moved out first so that the previous sink can be returned.
    LogSink old = std::move(Sink());
    Sink() = std::move(sink);
    return old;
}
