// The programs' own log lines: failures, certificate errors, dropped results.
// One sink for the whole process (standard error unless a front end or a test
// sets another); safe to call from any thread. Never pass a password, an
// Authorization header or libcurl verbose output here.
//
// On standard error a line reads "warning: text". When standard error is
// systemd's journal (a service's output), each line starts with its syslog
// priority ("<4>warning: text"), which the journal takes as the line's
// priority, so that `journalctl -p warning` picks out warnings and errors;
// at a terminal or in a file the lines carry no prefix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

enum class LogLevel { Debug, Info, Warning, Error };

using LogSink = std::function<void(LogLevel, std::string_view)>;

void LogLine(LogLevel level, std::string_view text);
inline void LogInfo(std::string_view text) { LogLine(LogLevel::Info, text); }
inline void LogWarning(std::string_view text) { LogLine(LogLevel::Warning, text); }
inline void LogError(std::string_view text) { LogLine(LogLevel::Error, text); }

// What a failed system call's error number means, for a log line. Running
// out of open files says so plainly: the limit is the program's or the
// system's, not a fault of the file or the server the line names.
std::string SystemErrorText(int error);

// The syslog priority prefix of a level ("<3>" error, "<4>" warning, "<6>"
// info, "<7>" debug).
std::string_view JournalPriorityPrefix(LogLevel level);

// Whether `fd` is the stream that systemd's JOURNAL_STREAM variable names
// ("<device>:<inode>" of the journal's socket, as systemd sets it for a
// service's standard output and error). `journalStream` is the variable's
// value; null or malformed: no.
bool IsJournalStream(const char* journalStream, int fd);

// Replaces the sink; an empty sink restores standard error. Returns the old one.
LogSink SetLogSink(LogSink sink);
