// Server time texts: the setters of the member, visit, mail and card records
// (with their "none" texts, zone conversion and failures) and the UTC output
// form, in real zones across daylight-saving changes.
#include "engine/settings_model/ServerTimes.h"

#include <gtest/gtest.h>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/text/Text.h"
#include "tests/engine/settings_model/ServerTimesTestSupport.h"

namespace {
// The narrow setters (SetLogout, SetSentAt, SetReadAt) take UTF-8 text. This converts the same
// wide test text so that both kinds of setter get equal input.
std::string WideToNarrowForTest(const std::wstring& text) { return WideToUtf8(text); }
}  // namespace

TEST(ServerTimes, NoneTextsReadNothing) {
    ScopedTimeZone tz("Europe/Berlin");
    // Both "null" in lower case and the empty text count as "no value". Capital "NULL" is rejected
    // in UnreadableTextsRaiseAndKeepTheField.
    for (const wchar_t* none : {L"null", L""}) {
        webPerson p;
        // Every field is first set to a non-zero value, so the checks below show the none text
        // actively resets it rather than leaving a default.
        p.membership_end_date = 5;
        p.start_time = 0.5;
        p.has_start_time = true;
        p.end_time = 0.5;
        p.has_end_time = true;
        p.SetMembershipEndDate(none);
        p.SetMembershipStartTime(none);
        p.SetMembershipEndTime(none);
        EXPECT_EQ(p.membership_end_date, 0);
        EXPECT_EQ(p.start_time, 0);
        EXPECT_FALSE(p.has_start_time);
        EXPECT_EQ(p.end_time, 0);
        EXPECT_FALSE(p.has_end_time);

        webVisit v;
        v.login = 7;
        v.logout = 7;
        v.login_text = L"earlier";
        v.SetLogin(none);
        v.SetLogout(WideToNarrowForTest(none));
        EXPECT_EQ(v.login, 0);
        EXPECT_EQ(v.login_text, L"earlier");  // a none text is not stored
        EXPECT_EQ(v.logout, 0);

        WebMail m;
        m.sent_at = 3;
        m.read_at = 3;
        m.SetSentAt(WideToNarrowForTest(none));
        m.SetReadAt(WideToNarrowForTest(none));
        EXPECT_EQ(m.sent_at, 0);
        EXPECT_EQ(m.read_at, 0);

        WebCard c;
        c.SetExpiryDate(none);
        // A card with no expiry date holds the text "0", not an empty text.
        EXPECT_EQ(c.expiry_date, L"0");
    }
}

TEST(ServerTimes, UnreadableTextsRaiseAndKeepTheField) {
    ScopedTimeZone tz("Europe/Berlin");
    webPerson p;
    p.membership_end_date = 9;
    p.start_time = 0.25;
    p.has_start_time = true;
    // Each of these texts throws DateTimeConvertError: a capitalised NULL, a dotted date, a date
    // with trailing text, and a word.
    for (const wchar_t* bad : {L"NULL", L"31.12.2024", L"2024-12-31x", L"tomorrow"}) {
        EXPECT_THROW(p.SetMembershipEndDate(bad), DateTimeConvertError) << bad;
        EXPECT_THROW(p.SetMembershipStartTime(bad), DateTimeConvertError) << bad;
        EXPECT_THROW(p.SetAgeFromBirthDate(bad), DateTimeConvertError) << bad;
    }
    // A failed setter leaves its field as it was. The age stays at 30, the value a new webPerson
    // already has.
    EXPECT_EQ(p.membership_end_date, 9);
    EXPECT_EQ(p.start_time, 0.25);
    EXPECT_TRUE(p.has_start_time);
    EXPECT_EQ(p.age, 30);

    webVisit v;
    v.login = 42;
    // SetLogin stores the raw text before parsing it. When parsing throws, login_text holds the
    // bad text while login keeps 42.
    EXPECT_THROW(v.SetLogin(L"2024-07-01 8 o'clock"), DateTimeConvertError);
    EXPECT_EQ(v.login_text, L"2024-07-01 8 o'clock");  // stored before the reading
    EXPECT_EQ(v.login, 42);

    WebCard c;
    c.expiry_date = L"kept";
    EXPECT_THROW(c.SetExpiryDate(L"NULL"), DateTimeConvertError);
    EXPECT_EQ(c.expiry_date, L"kept");
    WebMail m;
    // A date that does not exist in the calendar also throws.
    EXPECT_THROW(m.SetSentAt("2024-02-30"), DateTimeConvertError);
}

TEST(ServerTimes, DateTimesTurnFromUtcIntoLocalTime) {
    struct Case {
        const char* zone;
        const wchar_t* text;
        const char* local;
    };
    // Texts are read as UTC and turned into local time. In Berlin, winter is +1 (10:00 becomes
    // 11:00) and summer is +2 (08:00 becomes 10:00). A bare date means midnight UTC, so it is
    // 01:00 in Berlin but 19:00 the previous day in New York. An explicit offset wins: 10:00+01:00
    // is 09:00 UTC, which is 10:00 in Berlin. Fractions are shown to milliseconds.
    const Case cases[] = {
        {"Europe/Berlin", L"2024-01-15 10:00:00", "2024-01-15 11:00:00.000"},
        {"Europe/Berlin", L"2024-07-01 08:00:00", "2024-07-01 10:00:00.000"},
        {"Europe/Berlin", L"2024-12-31", "2024-12-31 01:00:00.000"},
        {"America/New_York", L"2024-12-31", "2024-12-30 19:00:00.000"},
        {"Asia/Kolkata", L"2024-03-05 10:00:00", "2024-03-05 15:30:00.000"},
        // The ISO 8601 forms a server commonly sends.
        {"Europe/Berlin", L"2024-03-05T10:00:00", "2024-03-05 11:00:00.000"},
        {"Europe/Berlin", L"2024-03-05T10:00:00Z", "2024-03-05 11:00:00.000"},
        {"Europe/Berlin", L"2024-03-05T10:00:00.123456Z", "2024-03-05 11:00:00.123"},
        {"Europe/Berlin", L"2024-03-05T10:00:00+01:00", "2024-03-05 10:00:00.000"},
        {"America/New_York", L"2024-07-01T12:00:00-04:00", "2024-07-01 12:00:00.000"},
    };
    for (const auto& c : cases) {
        // The zone is set inside the loop, so each case runs in its own zone and the old TZ comes
        // back at the end of each pass.
        ScopedTimeZone tz(c.zone);
        webPerson p;
        p.SetMembershipEndDate(c.text);
        EXPECT_EQ(LocalText(p.membership_end_date), c.local) << c.zone;

        webVisit v;
        v.SetLogin(c.text);
        EXPECT_EQ(LocalText(v.login), c.local) << c.zone;
        // login_text keeps the text exactly as given, not the converted time.
        EXPECT_EQ(v.login_text, c.text);
        v.SetLogout(WideToNarrowForTest(c.text));
        EXPECT_EQ(LocalText(v.logout), c.local) << c.zone;

        WebMail m;
        m.SetSentAt(WideToNarrowForTest(c.text));
        m.SetReadAt(WideToNarrowForTest(c.text));
        EXPECT_EQ(LocalText(m.sent_at), c.local) << c.zone;
        EXPECT_EQ(LocalText(m.read_at), c.local) << c.zone;
    }
}

TEST(ServerTimes, VisitTimesTakeADecimalComma) {
    ScopedTimeZone tz("Europe/Berlin");
    webVisit v;
    // Visit setters accept a comma before the fraction: ",250" is read as 250 milliseconds.
    v.SetLogin(L"2024-01-15 10:00:00,250");
    EXPECT_EQ(LocalText(v.login), "2024-01-15 11:00:00.250");
    webPerson p;
    EXPECT_THROW(p.SetMembershipEndDate(L"2024-01-15 10:00:00,250"), DateTimeConvertError);  // locale: '.'
}

TEST(ServerTimes, TimesOfDayAreNotZoneConverted) {
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Asia/Kolkata"}) {
        ScopedTimeZone tz(zone);
        webPerson p;
        // A time of day is stored as a fraction of a day with no zone shift. 07:30 is 27000 s /
        // 86400 = 0.3125 in every zone. The person's time setters accept the comma fraction that
        // its date setter rejects.
        p.SetMembershipStartTime(L"07:30:00");
        p.SetMembershipEndTime(L"21:00:00,5");
        EXPECT_DOUBLE_EQ(p.start_time, 0.3125) << zone;
        EXPECT_TRUE(p.has_start_time);
        EXPECT_NEAR(p.end_time, (21 * 3600 + 0.5) / 86400, 1e-9) << zone;
        EXPECT_TRUE(p.has_end_time);
    }
}

TEST(ServerTimes, AgeCountsCalendarYearsAndANoneBirthDateKeepsIt) {
    ScopedTimeZone tz("Europe/Berlin");
    {
        // The age is the local calendar year minus the birth year, with month and day ignored.
        // Here 2024 − 1990 = 34, even though the birthday on 31 December has not yet come.
        ScopedUtcClock clock(EncodeDateTime(2024, 1, 1, 12));
        webPerson p;
        p.SetAgeFromBirthDate(L"1990-12-31");
        EXPECT_EQ(p.age, 34);
    }
    {
        // 31 Dec 23:30 UTC is already 2025 in Berlin: the local year counts.
        ScopedUtcClock clock(EncodeDateTime(2024, 12, 31, 23, 30));
        webPerson p;
        p.SetAgeFromBirthDate(L"2000-06-15");
        EXPECT_EQ(p.age, 25);
    }
    webPerson p;
    p.age = 41;
    // A none birth date leaves the age as it was, 41.
    p.SetAgeFromBirthDate(L"null");
    p.SetAgeFromBirthDate(L"");
    EXPECT_EQ(p.age, 41);
}

TEST(ServerTimes, CardExpiryIsLocalDefaultText) {
    struct Case {
        const char* zone;
        const wchar_t* text;
        const wchar_t* expiry;
    };
    // The expiry is kept as a local text. A time of exactly midnight shows as the date alone, as
    // in the UTC case. Otherwise the time is shown without fractions: Kolkata's 05:30 drops the
    // ".900".
    const Case cases[] = {
        {"Europe/Berlin", L"2025-06-30", L"2025-06-30 02:00:00"},
        {"America/New_York", L"2025-01-31 23:30:00", L"2025-01-31 18:30:00"},
        {"UTC", L"2025-01-01", L"2025-01-01"},
        {"Asia/Kolkata", L"2025-01-01T00:00:00.900Z", L"2025-01-01 05:30:00"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone tz(c.zone);
        WebCard card;
        card.SetExpiryDate(c.text);
        EXPECT_EQ(card.expiry_date, c.expiry) << c.zone;
    }
}

TEST(ServerTimes, UtcTimeTextOfLocalTimes) {
    ScopedTimeZone tz("Europe/Berlin");
    // Berlin winter time is UTC+1, so local 08:08:09.012 gives 07:08:09.012Z. The text always has
    // 24 characters, with milliseconds padded to three digits (9 becomes "009").
    const std::wstring text = UtcTimeText(EncodeDateTime(2024, 3, 5, 8, 8, 9, 12));
    EXPECT_EQ(text, L"2024-03-05T07:08:09.012Z");
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(UtcTimeText(EncodeDateTime(2024, 3, 5, 8, 8, 9, 9)), L"2024-03-05T07:08:09.009Z");

    struct Case {
        TDateTime local;
        const wchar_t* utc;  // nullptr: inside the skipped hour
    };
    // On 31 March 2024, 02:30 does not exist in Berlin and raises InvalidLocalTimeError. On 27
    // October 02:30 occurs twice, and the standard-time reading (+1) gives 01:30Z.
    const Case cases[] = {
        {EncodeDateTime(2024, 3, 31, 1, 30), L"2024-03-31T00:30:00.000Z"},
        {EncodeDateTime(2024, 3, 31, 2, 30), nullptr},
        {EncodeDateTime(2024, 3, 31, 3, 30), L"2024-03-31T01:30:00.000Z"},
        {EncodeDateTime(2024, 10, 27, 2, 30), L"2024-10-27T01:30:00.000Z"},  // repeated hour: standard time
        {EncodeDateTime(2024, 7, 1, 12), L"2024-07-01T10:00:00.000Z"},
    };
    for (const auto& c : cases) {
        if (c.utc == nullptr) {
            EXPECT_THROW(UtcTimeText(c.local), InvalidLocalTimeError);
        } else {
            EXPECT_EQ(UtcTimeText(c.local), c.utc);
        }
    }
}

TEST(ServerTimes, StampsOfNowComeFromTheUtcClock) {
    ScopedTimeZone tz("Europe/Berlin");
    // 00:30 UTC on 27 October 2024 is 02:30 summer time, the first pass of
    // the repeated hour; a round trip through local time would say 01:30Z.
    ScopedUtcClock clock(EncodeDateTime(2024, 10, 27, 0, 30, 0, 250));
    // UtcNowText formats the fixed clock value directly, so the 250 milliseconds and the UTC hour
    // pass through unchanged.
    EXPECT_EQ(UtcNowText(), L"2024-10-27T00:30:00.250Z");
    webTrProgActivity activity;
    // StampStartTime writes the same UTC-now text into the activity's start_time.
    activity.StampStartTime();
    EXPECT_EQ(activity.start_time, L"2024-10-27T00:30:00.250Z");
}
