// The programs' own log lines: failures, certificate errors, dropped results.
// One sink for the whole process (standard error unless a front end or a test
// sets another); safe to call from any thread. Never pass a password, an
// Authorization header or libcurl verbose output here.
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

// Replaces the sink; an empty sink restores standard error. Returns the old one.
LogSink SetLogSink(LogSink sink);
