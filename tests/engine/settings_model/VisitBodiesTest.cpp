// Visit-start and visit-end bodies: exact layouts, the logout rule, and the
// cases that must not fail (no programme, no login time, the skipped hour).
#include "engine/settings_model/VisitBodies.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "tests/engine/settings_model/ServerTimesTestSupport.h"

namespace {

// 1 May 2024 11:15:00 UTC is 13:15 in Berlin (summer time, UTC+2).
const TDateTime kNowUtc = EncodeDateTime(2024, 5, 1, 11, 15);

std::unique_ptr<webVisit> Visit(TDateTime login_local) {
    auto v = std::make_unique<webVisit>();
    v->id = 901;
    v->visit_type = 1;
    v->facility = 3;
    v->user = 77;
    v->training_program = 55;
    v->login = login_local;
    v->login_text = L"2024-05-01 07:00:00";
    return v;
}

std::wstring LogoutOf(const std::wstring& body) {
    const auto at = body.find(L"\"logout\":\"");
    return at == std::wstring::npos ? L"" : body.substr(at + 10, 24);
}

}  // namespace

TEST(VisitBodies, StartBodyLayout) {
    ScopedTimeZone tz("Europe/Berlin");
    // 14:30:05.120 local on 1 May 2024, two hours ahead of UTC.
    ScopedUtcClock clock(EncodeDateTime(2024, 5, 1, 12, 30, 5, 120));
    webPerson member;
    member.id = 12;
    member.current_program = std::make_unique<webTrProg>();
    member.current_program->id = 34;
    member.current_program->facility = 5;
    member.current_program->fast_mode = true;
    EXPECT_EQ(BuildVisitStartJson(member),
              L"{\"comments\":\"Visit started with Quintar Interface\",\"facility\":5,\"current\":true,"
              L"\"login\":\"2024-05-01T12:30:05.120Z\",\"training_program\":34,\"user\":12,\"visit_type\":2}");
    member.current_program->fast_mode = false;
    EXPECT_NE(BuildVisitStartJson(member).find(L"\"user\":12,\"visit_type\":1}"), std::wstring::npos);
}

TEST(VisitBodies, StartBodyWithoutProgrammeIsEmpty) {
    webPerson member;
    member.id = 12;
    EXPECT_EQ(BuildVisitStartJson(member), L"");
}

TEST(VisitBodies, EndBodyLayout) {
    ScopedTimeZone tz("Europe/Berlin");
    ScopedUtcClock clock(kNowUtc);
    auto visit = Visit(EncodeDateTime(2024, 5, 1, 9, 0));
    visit->logout = EncodeDateTime(2030, 1, 1);  // a stored logout never reaches the body
    EXPECT_EQ(BuildVisitEndJson(*visit),
              L"{\"comments\":\"Visit ended with Quintar Interface\",\"facility\":3,\"id\":901,"
              L"\"login\":\"2024-05-01 07:00:00\",\"logout\":\"2024-05-01T09:00:00.000Z\","
              L"\"training_program\":55,\"user\":77,\"visit_type\":1}");
}

TEST(VisitBodies, LogoutIsNowOrLoginPlusTwoHours) {
    ScopedTimeZone tz("Europe/Berlin");
    ScopedUtcClock clock(kNowUtc);
    const TDateTime now_local = EncodeDateTime(2024, 5, 1, 13, 15);
    const double ms = 1.0 / 86'400'000;
    const double hour = 1.0 / 24;
    struct Case {
        const char* what;
        TDateTime login;
        const wchar_t* logout;
    };
    const Case cases[] = {
        {"login 09:00, now 13:15", EncodeDateTime(2024, 5, 1, 9, 0), L"2024-05-01T09:00:00.000Z"},
        {"1:59:59.999 old", now_local - 2 * hour + ms, L"2024-05-01T11:15:00.000Z"},
        {"exactly 2 hours old", now_local - 2 * hour, L"2024-05-01T11:15:00.000Z"},
        {"3 hours ahead of the clock", now_local + 3 * hour, L"2024-05-01T16:15:00.000Z"},
        {"1 hour ahead of the clock", now_local + hour, L"2024-05-01T11:15:00.000Z"},
        {"no login time", 0.0, L"2024-05-01T11:15:00.000Z"},
    };
    for (const auto& c : cases) {
        auto visit = Visit(c.login);
        EXPECT_EQ(LogoutOf(BuildVisitEndJson(*visit)), c.logout) << c.what;
    }
}

TEST(VisitBodies, VisitWithoutLoginTimeEndsNowWithEmptyLogin) {
    ScopedTimeZone tz("America/New_York");
    ScopedUtcClock clock(kNowUtc);
    webVisit visit;
    visit.SetLogin(L"null");
    const std::wstring body = BuildVisitEndJson(visit);
    EXPECT_NE(body.find(L"\"login\":\"\",\"logout\":\"2024-05-01T11:15:00.000Z\""), std::wstring::npos) << body;
    webVisit empty;
    empty.SetLogin(L"");
    EXPECT_NE(BuildVisitEndJson(empty).find(L"\"login\":\"\",\"logout\":\"2024-05-01T11:15:00.000Z\""),
              std::wstring::npos);
}

// Berlin: 31 March 2024 02:00 CET -> 03:00 CEST (01:00 UTC); 27 October 2024
// 03:00 CEST -> 02:00 CET (01:00 UTC). The logout is never more than two
// real hours after the login, and a visit younger than two real hours is
// logged out now, whatever the local clock did in between.
TEST(VisitBodies, LoginPlusTwoRealHoursAcrossDaylightSavingChanges) {
    ScopedTimeZone tz("Europe/Berlin");
    struct Case {
        const char* what;
        const wchar_t* login_utc;  // as the server sends it
        TDateTime now_utc;
        const wchar_t* logout;
    };
    const Case cases[] = {
        // 00:30 CET + 2 h lands in the skipped hour: 03:30 CEST.
        {"spring, old visit, plus two hours falls in the skipped hour", L"2024-03-30 23:30:00",
         EncodeDateTime(2024, 3, 31, 10), L"2024-03-31T01:30:00.000Z"},
        // 01:30 CET to 04:00 CEST: 2.5 h on the wall clock, 1.5 h real.
        {"spring, 1.5 real hours old", L"2024-03-31 00:30:00", EncodeDateTime(2024, 3, 31, 2),
         L"2024-03-31T02:00:00.000Z"},
        {"spring, 2.5 real hours old", L"2024-03-31 00:30:00", EncodeDateTime(2024, 3, 31, 3),
         L"2024-03-31T02:30:00.000Z"},
        // 00:30 CEST + 2 h on the wall clock would be 02:30 CET, three real hours.
        {"autumn, old visit", L"2024-10-26 22:30:00", EncodeDateTime(2024, 10, 27, 10), L"2024-10-27T00:30:00.000Z"},
        // 01:30 CEST to 02:45 CET: 1.25 h on the wall clock, 2.25 h real.
        {"autumn, 2.25 real hours old", L"2024-10-26 23:30:00", EncodeDateTime(2024, 10, 27, 1, 45),
         L"2024-10-27T01:30:00.000Z"},
        // 02:30 CEST, the first pass of the repeated hour.
        {"autumn, login in the repeated hour's first pass", L"2024-10-27 00:30:00", EncodeDateTime(2024, 10, 27, 10),
         L"2024-10-27T02:30:00.000Z"},
        // 02:30 CET, its second pass.
        {"autumn, login in the repeated hour's second pass", L"2024-10-27 01:30:00",
         EncodeDateTime(2024, 10, 27, 10), L"2024-10-27T03:30:00.000Z"},
    };
    for (const auto& c : cases) {
        ScopedUtcClock clock(c.now_utc);
        webVisit visit;
        visit.SetLogin(c.login_utc);
        std::wstring body;
        ASSERT_NO_THROW(body = BuildVisitEndJson(visit)) << c.what;
        EXPECT_EQ(LogoutOf(body), c.logout) << c.what;
    }
}

TEST(VisitBodies, TwoEndBodiesAMinuteApart) {
    ScopedTimeZone tz("Asia/Kolkata");
    const TDateTime now_local = EncodeDateTime(2024, 5, 1, 16, 45);  // 11:15 UTC
    auto young = Visit(now_local - 0.5 / 24);
    auto old = Visit(now_local - 5.0 / 24);
    std::wstring young_first, old_first;
    {
        ScopedUtcClock clock(kNowUtc);
        young_first = BuildVisitEndJson(*young);
        old_first = BuildVisitEndJson(*old);
    }
    ScopedUtcClock later(kNowUtc + 1.0 / 1440);
    const std::wstring young_second = BuildVisitEndJson(*young);
    EXPECT_NE(young_first, young_second);
    EXPECT_EQ(LogoutOf(young_second), L"2024-05-01T11:16:00.000Z");
    EXPECT_EQ(young_first.substr(0, young_first.find(L"\"logout\"")),
              young_second.substr(0, young_second.find(L"\"logout\"")));
    EXPECT_EQ(old_first, BuildVisitEndJson(*old));
}
