// Shared pieces of the reader tests: the answer fixtures, the server tables
// the programme and visit readers look activities up in, a fixed clock and
// time zone, and a capture of the desktop debug lines.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/readers/DebugOutput.h"
#include "engine/readers/LeftOutEntries.h"
#include "engine/settings_model/Globals.h"
#include "platform/datetime/DateTime.h"
#include "platform/json/Json.h"

namespace reader_test {

// The text of a fixture below the test data folder ("visit/valid.json").
inline std::string Fixture(const std::string& relative_path)
{
    const std::string path = std::string(KELVO_TEST_DATA) + "/" + relative_path;
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing fixture " << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline JsonNode FixtureJson(const std::string& relative_path)
{
    return ParseJson(Fixture(relative_path));
}

// Definition ids of the test server's available activities.
enum TestActivity : int {
    kBikeActivity = 1,       // type 13 on machine 101
    kTreadmillActivity = 2,  // type 14 on machine 102
    kStepperActivity = 3,    // type 47 on machine 103
    kTestActivity = 4,       // type 59 on machine 101
    kWarmUpActivity = 5,     // type 10
    kUnknownActivity = 6,    // not in the table
};

inline void LoadTestServerTables()
{
    auto add = [](int id, int type, int machine) {
        webAvailable_Activity activity;
        activity.id = id;
        activity.activity_type = type;
        activity.machine = machine;
        ActiveAvailableActivities[id] = activity;
    };
    add(kBikeActivity, 13, 101);
    add(kTreadmillActivity, 14, 102);
    add(kStepperActivity, 47, 103);
    add(kTestActivity, 59, 101);
    add(kWarmUpActivity, 10, 0);
    auto machine = [](int id, int machine_id) {
        WebMachine record;
        record.id = id;
        record.machine_id = machine_id;
        record.manufacturer = 5;
        ActiveMachines.push_back(record);
    };
    machine(101, 1);
    machine(102, 2);
    machine(103, 6);
}

// TZ for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// The UTC clock stands still at the given instant for the life of the object.
class ScopedClock {
public:
    explicit ScopedClock(std::chrono::system_clock::time_point now)
        : previous_(SetUtcClock([now] { return now; }))
    {
    }
    ~ScopedClock() { SetUtcClock(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    UtcClock previous_;
};

// Plays the desktop window: installs a debug sink and keeps its lines.
class DebugCapture {
public:
    DebugCapture()
    {
        SetDebugSink([this](DebugMemo memo, std::wstring_view line) { lines_.emplace_back(memo, line); });
    }
    ~DebugCapture() { SetDebugSink({}); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::wstring> Lines(DebugMemo memo) const
    {
        std::vector<std::wstring> lines;
        for (const auto& [line_memo, line] : lines_)
            if (line_memo == memo)
                lines.push_back(line);
        return lines;
    }

private:
    std::vector<std::pair<DebugMemo, std::wstring>> lines_;
};

// Every reader test starts and ends with the process-wide state at its start
// values and no debug sink (the service program's behaviour).
class ReadersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobalsForTest();
        SetDebugSink({});
        readers_detail::ForgetLeftOutEntries();
    }
    void TearDown() override
    {
        ResetGlobalsForTest();
        SetDebugSink({});
    }
};

}  // namespace reader_test
