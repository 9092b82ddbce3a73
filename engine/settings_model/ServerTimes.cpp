// Server time texts: reading, the record setters that use it, and the UTC
// output form of stamped times.
#include "engine/settings_model/ServerTimes.h"

#include <cmath>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/text/Text.h"

namespace {

// The separators some setters fix; the others keep the locale's.
constexpr char kCommaDecimal = ',';
constexpr char kColonTime = ':';

std::wstring FormatUtc(TDateTime utc) { return Utf8ToWide(FormatDateTime(kUtcTimeFormat, utc)); }

// A date-time text from the server (UTC) as a local value.
TDateTime ReadUtcAsLocal(std::wstring_view text, const FormatSettings& settings) {
    return UtcToLocal(ReadServerDateTime(text, settings));
}

}  // namespace

std::wstring UtcTimeText(TDateTime local) { return FormatUtc(LocalToUtc(local)); }

std::wstring UtcNowText() { return FormatUtc(NowUtc()); }

FormatSettings ServerReadingSettings(char decimal_separator, char time_separator) {
    FormatSettings settings = UserLocaleFormatSettings();
    settings.DateSeparator = '-';
    settings.ShortDateFormat = "yyyy-MM-dd";
    settings.LongTimeFormat = "hh:mm:ss";
    if (decimal_separator != 0) settings.DecimalSeparator = decimal_separator;
    if (time_separator != 0) settings.TimeSeparator = time_separator;
    return settings;
}

TDateTime ReadServerDateTime(std::wstring_view text, const FormatSettings& settings) {
    return StrToDateTime(text, settings);
}

TDateTime ReadServerTimeOfDay(std::wstring_view text, const FormatSettings& settings) {
    return StrToTime(text, settings);
}

bool IsNoTimeText(std::wstring_view text) { return text.empty() || text == L"null"; }

// --- member -------------------------------------------------------------------

void webPerson::SetMembershipEndDate(const std::wstring& text) {
    if (IsNoTimeText(text)) {
        membership_end_date = 0;
        return;
    }
    membership_end_date = ReadUtcAsLocal(text, ServerReadingSettings());
}

void webPerson::SetMembershipStartTime(const std::wstring& text) {
    if (IsNoTimeText(text)) {
        start_time = 0;
        has_start_time = false;
        return;
    }
    start_time = ReadServerTimeOfDay(text, ServerReadingSettings(kCommaDecimal, kColonTime));
    has_start_time = true;
}

void webPerson::SetMembershipEndTime(const std::wstring& text) {
    if (IsNoTimeText(text)) {
        end_time = 0;
        has_end_time = false;
        return;
    }
    end_time = ReadServerTimeOfDay(text, ServerReadingSettings(kCommaDecimal, kColonTime));
    has_end_time = true;
}

void webPerson::SetAgeFromBirthDate(const std::wstring& text) {
    // No date of birth on the server: the age stays as it was (a member must
    // not be refused for a profile field left blank).
    if (IsNoTimeText(text)) return;
    const TDateTime born = ReadServerDateTime(text, ServerReadingSettings());
    // Calendar years only: whether the birthday has passed this year is not
    // looked at.
    age = YearOf(Now()) - YearOf(born);
}

// --- visit ------------------------------------------------------------------------

void webVisit::SetLogin(const std::wstring& text) {
    if (IsNoTimeText(text)) {
        login = 0;  // login_text stays as it was
        return;
    }
    login_text = text;  // sent back unchanged by the visit-end body
    login = ReadUtcAsLocal(text, ServerReadingSettings(kCommaDecimal));
}

TDateTime VisitLoginUtc(const webVisit& visit) {
    constexpr double kSameMs = 1.0 / 86'400'000;
    if (!IsNoTimeText(visit.login_text)) {
        try {
            const TDateTime utc = ReadServerDateTime(visit.login_text, ServerReadingSettings(kCommaDecimal));
            if (std::fabs(UtcToLocal(utc) - visit.login) < kSameMs) return utc;
        } catch (const DateTimeConvertError&) {
            // not the text the login was read from: the local value counts
        }
    }
    return LocalToUtc(visit.login, NonexistentLocalTime::ShiftForward);
}

void webVisit::SetLogout(const std::string& text) {
    const std::wstring wide = Utf8ToWide(text);
    if (IsNoTimeText(wide)) {
        logout = 0;
        return;
    }
    logout = ReadUtcAsLocal(wide, ServerReadingSettings(kCommaDecimal));
}

// --- mail ---------------------------------------------------------------------------

void WebMail::SetSentAt(const std::string& text) {
    const std::wstring wide = Utf8ToWide(text);
    if (IsNoTimeText(wide)) {
        sent_at = 0;
        return;
    }
    sent_at = ReadUtcAsLocal(wide, ServerReadingSettings());
}

void WebMail::SetReadAt(const std::string& text) {
    const std::wstring wide = Utf8ToWide(text);
    if (IsNoTimeText(wide)) {
        read_at = 0;
        return;
    }
    read_at = ReadUtcAsLocal(wide, ServerReadingSettings());
}

// --- card -----------------------------------------------------------------------------

void WebCard::SetExpiryDate(const std::wstring& text) {
    if (IsNoTimeText(text)) {
        expiry_date = L"0";
        return;
    }
    // Kept as text in the default form: first the server's UTC value, then,
    // read back with the default settings, the local one.
    const TDateTime utc = ReadServerDateTime(text, ServerReadingSettings());
    const std::string utc_text = DateTimeToStr(utc);
    expiry_date = Utf8ToWide(utc_text);
    const TDateTime local = UtcToLocal(StrToDateTime(Utf8ToWide(utc_text), UserLocaleFormatSettings()));
    expiry_date = Utf8ToWide(DateTimeToStr(local));
}

// --- activity -------------------------------------------------------------------------

void webTrProgActivity::StampStartTime() { start_time = UtcNowText(); }
