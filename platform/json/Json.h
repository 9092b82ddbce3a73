// JSON for the engine: reading server answers and writing request bodies.
//
// Reading: an answer (UTF-8 text) is parsed into a JsonNode, nlohmann's
// ordered JSON, so an object's children keep their text order. The helpers
// below give the lookups and value conversions the readers rely on (the rules
// the server answers have always been read with):
//   - integer: a number cut toward zero, a numeric text converted the same
//     way, null 0, a bool 0/1; the result must fit a 32-bit int;
//   - float: a number, a numeric text, null 0, a bool 0/1;
//   - bool: a bool, a number not 0, a numeric text not 0, the texts
//     "true"/"false", null false;
//   - text: a text as it is, null "null", a number its text form, a bool
//     "true"/"false".
// A text that is no number reads as 0 (integer, float) or false (bool).
// An object or an array holds no value of its own: it reads as 0, false or
// the empty text, so a server that sends one where a plain value belongs
// does not fail the read. A missing required child, and a number beyond the
// 32-bit range read as an integer, throw JsonError, so a reader that
// catches its exceptions fails with false.
//
// Writing: JsonBodyObject / JsonBodyArray build a request body in the order
// the keys are added, may repeat a key (the server expects "user_comment"
// twice), and write it unformatted. Each value is encoded by nlohmann, except
// the number text of a double (see JsonBodyObject::AddDouble).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using JsonNode = nlohmann::ordered_json;
// A stored node shared read-only between record copies (a visit activity's
// "settings" object).
using SharedJsonNode = std::shared_ptr<const JsonNode>;

// Raised for an unreadable answer, a missing required child, a child asked of
// a node that has none, and an integer beyond the 32-bit range.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- reading --

// Deepest nesting an answer may have (server answers are a few levels deep).
inline constexpr int kMaxJsonDepth = 64;

// Parses an answer text (UTF-8) in time linear in its length, whatever the
// size of its objects (an object's members keep their text order; a name
// given twice keeps its first place and its last value). None when the text
// is no JSON document (also on invalid UTF-8 inside a string) or is nested
// deeper than kMaxJsonDepth; `why`, when given, then says which, for a log
// line ("nested deeper than 64 levels", "not JSON (unreadable at byte 7)"),
// without quoting the text.
std::optional<JsonNode> TryParseJson(std::string_view utf8_text, std::string* why = nullptr);
// The same, throwing JsonError with that reason.
JsonNode ParseJson(std::string_view utf8_text);

// True when `node` is an object holding a child of that name (exact, case-
// sensitive). Any other node (null, number, text, array) holds no named child.
bool HasChild(const JsonNode& node, std::string_view name);
// The named child of an object; throws JsonError when the node is no object
// or has no such child.
const JsonNode& Child(const JsonNode& node, std::string_view name);
// Number of children of an array or object; 0 for every other node.
std::size_t ChildCount(const JsonNode& node);
// Child by position, in text order, of an array or object, reached at once;
// throws JsonError when out of range or when the node has no children.
const JsonNode& ChildAt(const JsonNode& node, std::size_t index);

// Value conversions (rules at the top of this file).
std::int32_t JsonInt(const JsonNode& node);
double JsonFloat(const JsonNode& node);
bool JsonBool(const JsonNode& node);
std::wstring JsonText(const JsonNode& node);
// The text as UTF-8 bytes (the engine's 8-bit texts: card numbers, subjects).
std::string JsonTextUtf8(const JsonNode& node);

// Shared copy of a node, for SetSettingsNode and its like.
SharedJsonNode ShareJsonNode(const JsonNode& node);

// ---------------------------------------------------------------- writing --

class JsonBodyArray;

// One JSON object of a request body, written in the order its keys were
// added. Keys may repeat. Every Add returns the object, so calls chain.
class JsonBodyObject {
public:
    JsonBodyObject& AddInt(std::string_view key, std::int64_t value);
    // A double as the server has always received it: a whole value (within
    // 0.00001) as an integer ("2"), any other value in fixed notation with at
    // most six decimals and no trailing zeros ("8.5", "0.333333"); never an
    // exponent, never the locale's decimal comma.
    JsonBodyObject& AddDouble(std::string_view key, double value);
    JsonBodyObject& AddBool(std::string_view key, bool value);
    // A wide text as a JSON string (UTF-8 out); "" when empty.
    JsonBodyObject& AddText(std::string_view key, std::wstring_view value);
    JsonBodyObject& AddTextUtf8(std::string_view key, std::string_view value);
    JsonBodyObject& AddNull(std::string_view key);
    // A stored node written as it is (the "settings" object a visit gave).
    JsonBodyObject& AddNode(std::string_view key, const JsonNode& node);
    JsonBodyObject& AddObject(std::string_view key, const JsonBodyObject& object);
    JsonBodyObject& AddArray(std::string_view key, const JsonBodyArray& array);

    bool Empty() const { return members_.empty(); }
    // The object unformatted, as UTF-8: {"a":1,"b":"x"}.
    std::string Write() const;
    // The same text as wide text (the bodies' return type in the engine).
    std::wstring WriteWide() const;

private:
    void AppendKey(std::string_view key);
    std::string members_;  // written members, comma-separated, no braces
};

// One JSON array of a request body, written in the order of its elements.
class JsonBodyArray {
public:
    JsonBodyArray& AddInt(std::int64_t value);
    JsonBodyArray& AddDouble(double value);
    JsonBodyArray& AddBool(bool value);
    JsonBodyArray& AddText(std::wstring_view value);
    JsonBodyArray& AddNode(const JsonNode& node);
    JsonBodyArray& AddObject(const JsonBodyObject& object);
    JsonBodyArray& AddArray(const JsonBodyArray& array);

    bool Empty() const { return count_ == 0; }
    std::size_t Size() const { return count_; }
    std::string Write() const;

private:
    void Separate();
    std::string elements_;
    std::size_t count_ = 0;
};

// The number text AddDouble writes (exposed for tests and other writers).
std::string JsonDoubleText(double value);
// A UTF-8 text as a JSON string, quotes included, as the writers encode it
// (for writers of long lists that build their text directly).
std::string JsonStringText(std::string_view utf8);
