// Collects the program's log lines for the life of the object (tests only);
// the sink before it comes back when it goes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/Log.h"

class LogCapture {
public:
    LogCapture() {
        old_ = SetLogSink([this](LogLevel, std::string_view text) {
            std::scoped_lock lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~LogCapture() { SetLogSink(std::move(old_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::scoped_lock lock(mutex_);
        return lines_;
    }
    // Forgets the lines collected so far.
    void Clear() {
        std::scoped_lock lock(mutex_);
        lines_.clear();
    }
    // True when some line holds the text.
    bool Saw(const std::string& part) const {
        std::scoped_lock lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    LogSink old_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
