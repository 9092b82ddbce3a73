// Small builders for the codec tests: members with a visit, activities with
// steps, and a guard that puts the process-wide settings back.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "engine/settings_model/Globals.h"

namespace codec_test {

// A fixed "now" (2026-03-05 12:00 local) and offsets from it.
inline constexpr TDateTime kNow = 46086.5;
inline constexpr double kMsPerDay = 86400000.0;
inline TDateTime MsBefore(long long ms) { return kNow - static_cast<double>(ms) / kMsPerDay; }

// Resets the process-wide settings the codec reads, before and after a test.
struct GlobalsGuard {
    GlobalsGuard() { ResetGlobalsForTest(); }
    ~GlobalsGuard() { ResetGlobalsForTest(); }
};

struct Step {
    double res = 0;    // res or elevation
    double rpm = 0;    // rpm or speed
    int time = 0;
    double rate = 0;
};

inline std::unique_ptr<webTrprogSettings> MakeSettings(const std::vector<Step>& steps, int pofm = 0,
                                                       bool hr_abort = false) {
    auto settings = std::make_unique<webTrprogSettings>();
    settings->pofm = pofm;
    settings->HR_abort = hr_abort;
    for (const Step& s : steps) {
        auto set = std::make_unique<webTrprogSet>();
        set->res_or_elevation = s.res;
        set->rpm_or_speed = s.rpm;
        set->time = s.time;
        set->rate = s.rate;
        settings->steps.push_back(std::move(set));
    }
    return settings;
}

inline std::unique_ptr<webTrProgActivity> MakeActivity(int id, std::wstring status, int activity_type,
                                                       int machine_id, int manufacturer = 5) {
    auto activity = std::make_unique<webTrProgActivity>();
    activity->id = id;
    activity->status = std::move(status);
    activity->activity_type = activity_type;
    activity->machine_id = machine_id;
    activity->manufacturer = manufacturer;
    return activity;
}

// A visit logged in at `login` (open unless logout is given).
inline std::unique_ptr<webVisit> MakeVisit(TDateTime login, TDateTime logout = 0) {
    auto visit = std::make_unique<webVisit>();
    visit->login = login;
    visit->logout = logout;
    return visit;
}

}  // namespace codec_test
