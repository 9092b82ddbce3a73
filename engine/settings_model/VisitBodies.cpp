// Visit-start and visit-end bodies.
#include "engine/settings_model/VisitBodies.h"

#include <cmath>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "engine/settings_model/ServerTimes.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

constexpr const wchar_t* kVisitStartedComment = L"Visit started with Quintar Interface";
constexpr const wchar_t* kVisitEndedComment = L"Visit ended with Quintar Interface";
constexpr int kVisitTypeFastMode = 2;
constexpr int kVisitTypeNormal = 1;
constexpr long long kMsPerHour = 3'600'000;
constexpr double kMsPerDay = 86'400'000.0;
constexpr int kLongestVisitHours = 2;

// The logout time of a visit-end body, as text. Hours are counted between
// instants, so a daylight-saving change in between neither stretches nor
// shortens the visit.
std::wstring LogoutText(const webVisit& visit) {
    // Now is taken once, from the UTC clock (right in the repeated hour too).
    const TDateTime now_utc = NowUtc();
    const std::wstring now_text = Utf8ToWide(FormatDateTime(kUtcTimeFormat, now_utc));
    if (visit.login == 0) {
        // The server gave no login time: the visit ends now, not in 1899.
        return now_text;
    }
    const TDateTime login_utc = VisitLoginUtc(visit);
    const long long ms = std::llround(std::fabs(login_utc - now_utc) * kMsPerDay);
    if (ms / kMsPerHour < kLongestVisitHours) return now_text;
    const TDateTime logout_utc = login_utc + static_cast<double>(kLongestVisitHours) / 24.0;
    return Utf8ToWide(FormatDateTime(kUtcTimeFormat, logout_utc));
}

}  // namespace

std::wstring BuildVisitStartJson(const webPerson& member) {
    const webTrProg* program = member.current_program.get();
    if (program == nullptr) {
        LogWarning("no visit body for member " + IntToStr(member.id) + ": no current training programme");
        return {};
    }
    JsonBodyObject body;
    body.AddText("comments", kVisitStartedComment)
        .AddInt("facility", program->facility)
        .AddBool("current", true)
        .AddText("login", UtcNowText())
        .AddInt("training_program", program->id)
        .AddInt("user", member.id)
        .AddInt("visit_type", program->fast_mode ? kVisitTypeFastMode : kVisitTypeNormal);
    return body.WriteWide();
}

std::wstring BuildVisitEndJson(const webVisit& visit) {
    JsonBodyObject body;
    body.AddText("comments", kVisitEndedComment)
        .AddInt("facility", visit.facility)
        .AddInt("id", visit.id)
        .AddText("login", visit.login_text)
        .AddText("logout", LogoutText(visit))
        .AddInt("training_program", visit.training_program)
        .AddInt("user", visit.user)
        .AddInt("visit_type", visit.visit_type);
    return body.WriteWide();
}
