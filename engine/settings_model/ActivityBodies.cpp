// Activity result bodies for machines and treadmills, and the dispatcher.
#include "engine/settings_model/ActivityBodies.h"

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "engine/settings_model/ServerTimes.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

// An activity_type of this value takes the test layout of the machine "poms", which has no
// "update" key and ignores the steps.
constexpr int kActivityTypeTest = 59;

// Second character of the machine type.
constexpr char kBike = '1';
// 'F' shares the machine body with kBike; the dispatcher and MachineFamilyOf treat it the same as
// '1'.
constexpr char kBikeF = 'F';
constexpr char kTreadmill = '6';
constexpr char kUpperBody = '3';
constexpr char kCrossTrainer = '8';
constexpr char kRecumbent = '2';
constexpr char kStepper = '5';

// The head and the comment keys both bodies share; `settings` goes between.
JsonBodyObject Head(const webPerson& member, const webTrProgActivity& activity) {
    // end_time is the moment the body is built, not a stored time. The visit id is read through
    // member.current_visit, so callers must have checked it, as CanBuild does.
    JsonBodyObject root;
    root.AddInt("activity", activity.activity)
        .AddInt("visit", member.current_visit->id)
        .AddInt("training_activity", activity.training_activity)
        .AddText("start_time", activity.start_time)
        .AddText("end_time", UtcNowText())
        .AddText("status", activity.status);
    return root;
}

void AddComments(JsonBodyObject& root) {
    // The server expects "user_comment" twice.
    root.AddText("comments", L"")
        .AddText("supervisor_comments", L"")
        .AddText("user_comment", L"")
        .AddText("user_comment", L"");
}

// Both a current visit and a settings record are needed. When both are missing, the warning names
// only the missing visit, since that is tested first.
bool CanBuild(const webPerson& member, const webTrProgActivity& activity) {
    if (member.current_visit && activity.settings) return true;
    LogWarning("no activity body for activity " + IntToStr(activity.id) +
               (member.current_visit ? ": it has no settings" : ": the member has no current visit"));
    return false;
}

}  // namespace

std::wstring BuildMachineActivityJson(const webPerson& member, const webTrProgActivity& activity) {
    // The empty text stands for "no body", the same answer the dispatcher gives for an unknown
    // machine.
    if (!CanBuild(member, activity)) return {};
    const webTrprogSettings& settings = *activity.settings;
    JsonBodyObject root = Head(member, activity);
    // The stored settings object goes out unchanged; a null node still yields an empty "settings"
    // object, so the key is always present.
    if (settings.settings_node) {
        root.AddNode("settings", *settings.settings_node);
    } else {
        root.AddObject("settings", JsonBodyObject());
    }
    AddComments(root);

    JsonBodyArray poms;
    // For a test activity, each data point is written as it was recorded and the step list plays
    // no part.
    if (activity.activity_type == kActivityTypeTest) {
        for (const auto& point : settings.data_points) {
            poms.AddObject(JsonBodyObject()
                               .AddInt("HR", point->hr)
                               .AddDouble("res", point->res_or_elevation)
                               .AddDouble("rpm", point->rpm_or_speed)
                               .AddInt("time", point->time));
        }
    } else {
        // Each point carries the "update" of the step with its index; points
        // past the last step keep the last step's.
        int carried_update = 0;
        // Example: with three steps whose update values are 5, 6 and 7, and five data points, the
        // points get 5, 6, 7, 7, 7. With no steps at all, every point gets 0.
        for (std::size_t j = 0; j < settings.data_points.size(); ++j) {
            if (j < settings.steps.size()) carried_update = settings.steps[j]->update;
            const webTrprogSet& point = *settings.data_points[j];
            poms.AddObject(JsonBodyObject()
                               .AddInt("HR", point.hr)
                               .AddDouble("res", point.res_or_elevation)
                               .AddDouble("rpm", point.rpm_or_speed)
                               .AddInt("update", carried_update)
                               .AddInt("time", point.time));
        }
    }
    // Unlike the treadmill body, the machine results also carry avg_watt and avg_rpm.
    JsonBodyObject results;
    results.AddInt("total_calories", settings.total_calories)
        .AddInt("total_distance", settings.total_distance)
        .AddInt("avg_hr", settings.avg_hr)
        .AddInt("max_hr", settings.max_hr)
        .AddInt("avg_watt", settings.avg_watt)
        .AddInt("avg_rpm", settings.avg_rpm)
        .AddArray("poms", poms);
    root.AddObject("results", results);
    return root.WriteWide();
}

std::wstring BuildTreadmillActivityJson(const webPerson& member, const webTrProgActivity& activity) {
    if (!CanBuild(member, activity)) return {};
    const webTrprogSettings& settings = *activity.settings;
    JsonBodyObject root = Head(member, activity);

    // The treadmill "settings" object is rebuilt from the step records. Each step's update value
    // goes out as up_inc_speed.
    JsonBodyArray steps;
    for (const auto& step : settings.steps) {
        steps.AddObject(JsonBodyObject()
                            .AddDouble("elevation", step->res_or_elevation)
                            .AddDouble("speed", step->rpm_or_speed)
                            .AddInt("time", step->time)
                            .AddInt("HR", step->hr)
                            .AddInt("up_inc_speed", step->update)
                            .AddDouble("up_inc_elevation", step->up_inc_elevation));
    }
    root.AddObject("settings", JsonBodyObject()
                                   .AddText("units", settings.units)
                                   .AddInt("pofm", settings.pofm)
                                   .AddInt("HR_abort", settings.HR_abort ? 1 : 0)
                                   .AddArray("steps", steps));
    AddComments(root);

    // Each point carries the up-inc values of the step with its index; points
    // past the last step keep the last step's.
    JsonBodyArray poms;
    int carried_speed = 0;
    double carried_elevation = 0.0;
    // Example: with steps (update 2, up_inc_elevation 0.5) and (update 4, up_inc_elevation 1.0),
    // and three points, the speeds are 2, 4, 4 and the elevations are 0.5, 1.0, 1.0. With no steps
    // they stay 0 and 0.0.
    for (std::size_t j = 0; j < settings.data_points.size(); ++j) {
        if (j < settings.steps.size()) {
            carried_speed = settings.steps[j]->update;
            carried_elevation = settings.steps[j]->up_inc_elevation;
        }
        const webTrprogSet& point = *settings.data_points[j];
        poms.AddObject(JsonBodyObject()
                           .AddDouble("elevation", point.res_or_elevation)
                           .AddDouble("speed", point.rpm_or_speed)
                           .AddInt("time", point.time)
                           .AddInt("HR", point.hr)
                           .AddInt("up_inc_speed", carried_speed)
                           .AddDouble("up_inc_elevation", carried_elevation));
    }
    root.AddObject("results", JsonBodyObject()
                                  .AddInt("total_calories", settings.total_calories)
                                  .AddInt("total_distance", settings.total_distance)
                                  .AddInt("avg_hr", settings.avg_hr)
                                  .AddInt("max_hr", settings.max_hr)
                                  .AddArray("poms", poms));
    return root.WriteWide();
}

std::wstring BuildActivityJson(const webPerson& member, const std::string& machine_type) {
    // The activity is the one in the current visit whose id equals activity_sent. A member without
    // a current visit, or with no matching id, gets the empty text, and no warning is logged.
    const webTrProgActivity* activity = member.FindVisitActivity(member.activity_sent);
    if (activity == nullptr) return {};
    // This guard keeps the read of machine_type[1] below inside the string.
    if (machine_type.size() < 2) return {};
    // Only the second character of the machine type chooses the body; any other character gives
    // the empty text.
    switch (machine_type[1]) {
    case kBike:
    case kBikeF:
    case kUpperBody:
    case kCrossTrainer:
    case kRecumbent:
    case kStepper: return BuildMachineActivityJson(member, *activity);
    case kTreadmill: return BuildTreadmillActivityJson(member, *activity);
    default: return {};
    }
}
