// Pieces the files of the server link share (the link itself is
// Ccommunicationctrl.h): answer reading, status classes, paths and the
// member's logged card. Only the link's own files include this.
#pragma once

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

}  // namespace server_link
