// Pieces the files of the server link share (the link itself is
// Ccommunicationctrl.h): answer reading, status classes, paths and the
// member's logged card. Only the link's own files include this.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/readers/CardMatch.h"
#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/datetime/DateTime.h"
#include "platform/http/Http.h"
#include "platform/json/Json.h"
#include "platform/text/Text.h"

namespace server_link {

// A 2xx answer, as the status class the thread reports.
inline constexpr int kStatusClassOkLow = 200;
inline constexpr int kStatusClassOkHigh = 299;

// An equipment answer holding this text is a refused record, whatever its
// status.
inline constexpr const wchar_t* kRefusedMarker = L"Invalid";

// Paths and methods more than one concern sends (ids follow percent-encoded).
inline constexpr const char* kVisitsPath = "mach-api/visits/";
inline constexpr const char* kPathEnd = "/";
inline constexpr const char* kMethodPut = "PUT";

// Parses an answer as the server link accepts it: a JSON object or array.
// `why`, when given, says why an answer is refused, for a log line.
inline std::optional<JsonNode> ParseAnswerRoot(const std::wstring& answer, std::string* why = nullptr)
{
    auto root = TryParseJson(WideToUtf8(answer), why);
    if (root && !(root->is_object() || root->is_array())) {
        if (why)
            *why = "neither an object nor an array";
        return std::nullopt;
    }
    return root;
}

inline bool IsSuccessStatus(long code)
{
    return code >= kStatusClassOkLow && code <= kStatusClassOkHigh;
}

inline std::string IdPath(int id)
{
    return PercentEncode(std::to_string(id)) + kPathEnd;
}

// The card number of a member's logged card; none without one.
inline const std::string* LoggedCardNumber(const webPerson& person)
{
    const WebCard* card = person.FindLoggedCard();
    return card ? &card->rfid_number : nullptr;
}

// A held upload or lookup whose try an answer of its server prompted, and
// that failed: the try was one more than the pauses give, so it goes back to
// the pause it cut short and uses none of its tries (true). A stop's last
// try, or a try at a pause's end, is counted as usual (false). Either way the
// prompt is over.
template <typename Held>
bool BackToThePauseCutShort(Held& held, bool lastTry, std::uint64_t nowMs) {
    const std::optional<std::uint64_t> cutShort = held.PromptedFromDueMs;
    held.PromptedFromDueMs.reset();
    if (!cutShort || lastTry)
        return false;
    held.DueAtMs = std::max(*cutShort, nowMs);
    return true;
}

}  // namespace server_link
