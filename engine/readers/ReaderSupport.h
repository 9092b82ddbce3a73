// Small helpers shared by the server-answer readers: optional keys with a
// default, a nesting check for objects that are kept, and the one log line a
// reader writes when an answer cannot be read.
// Internal to engine/readers.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace readers_detail {

// The optional key's value read by `read`, or `fallback` when the object has
// no such key. A value that cannot be read so fails like any other value.
template <typename T, typename Read>
T Optional(const JsonNode& object, std::string_view key, T fallback, Read read)
{
    return HasChild(object, key) ? static_cast<T>(read(Child(object, key))) : fallback;
}

// As Optional, but a value that cannot be read also gives `fallback`: for the
// keys whose reading must never end the whole read.
template <typename T, typename Read>
T GuardedOptional(const JsonNode& object, std::string_view key, T fallback, Read read)
{
    try {
        return Optional<T>(object, key, fallback, read);
    } catch (const JsonError&) {
        return fallback;
    }
}

// True when arrays or objects inside the node nest deeper than `limit`
// levels (the node itself is level 1). Walks without recursion, so any
// depth the parser accepted can be measured.
inline bool NestsDeeperThan(const JsonNode& node, std::size_t limit)
{
    std::vector<std::pair<const JsonNode*, std::size_t>> pending{{&node, 1}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured())
            continue;
        if (depth > limit)
            return true;
        for (const JsonNode& child : *current)
            pending.emplace_back(&child, depth + 1);
    }
    return false;
}

// Logs why a reader gave up on an answer: the error names the missing key or
// the value that could not be converted; the answer itself is never logged.
inline void LogUnreadable(std::string_view what, const std::exception& error)
{
    LogWarning(std::string(what) + " unreadable: " + error.what());
}

inline void LogUnreadable(std::string_view what)
{
    LogWarning(std::string(what) + " unreadable");
}

// A reader gives up on an answer: `why` goes to the caller when it asks for
// it (a caller that asks again and again limits its own repeats), else to
// the log. False, for the reader to return.
inline bool Unreadable(std::string_view what, std::string_view reason, std::string* why)
{
    if (why != nullptr) {
        *why = std::string(reason);
        return false;
    }
    LogWarning(std::string(what) + " unreadable" + (reason.empty() ? "" : ": " + std::string(reason)));
    return false;
}

// Parses an answer text for the text entries of the readers; logs why a
// text is refused (no JSON, nested too deep).
inline std::optional<JsonNode> ParseAnswer(std::string_view what, std::string_view answer_text)
{
    std::string why;
    auto root = TryParseJson(answer_text, &why);
    if (!root)
        LogWarning(std::string(what) + " unreadable: " + why);
    return root;
}

}  // namespace readers_detail
