#include "platform/log/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}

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
    return "?";
}

}  // namespace

void LogLine(LogLevel level, std::string_view text) {
    std::scoped_lock lock(SinkMutex());
    if (Sink()) {
        Sink()(level, text);
        return;
    }
    std::fprintf(stderr, "%s: %.*s\n", LevelName(level), static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

std::string SystemErrorText(int error) {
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
    LogSink old = std::move(Sink());
    Sink() = std::move(sink);
    return old;
}
