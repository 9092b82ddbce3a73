// Reading adapter over nlohmann's ordered JSON and the ordered body writer
// (see Json.h for the rules).
#include "platform/json/Json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/text/Text.h"

namespace {

// No exception from a dump: texts we write are valid UTF-8 already, and a
// stored node came out of the parser; replace rather than throw regardless.
std::string Dump(const JsonNode& node) {
    return node.dump(-1, ' ', false, JsonNode::error_handler_t::replace);
}

std::string EncodeString(std::string_view utf8) {
    return Dump(JsonNode(std::string(utf8)));
}

// A whole text that is a finite number (blanks around it allowed, a leading
// '+' allowed). Anything else is no number.
std::optional<double> NumberOfText(std::string_view text) {
    text = TrimBlanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::int32_t CutToInt32(double value) {
    const double cut = std::trunc(value);
    if (!std::isfinite(cut) || cut < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        cut > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        throw JsonError("JSON number outside the 32-bit integer range");
    }
    return static_cast<std::int32_t>(cut);
}

}  // namespace

// ------------------------------------------------------------------ reading

namespace {

// Counts the nesting of a text, and the children of each object, without
// building anything, so that the tree is built by the plain parser. nlohmann's
// parser with a callback (the other way to watch the depth) looks through the
// parent after each finished object, which makes a long list of small objects
// cost the square of its length.
class ShapeScan {
public:
    explicit ShapeScan(std::size_t maxObjectChildren) : maxObjectChildren_(maxObjectChildren) {}

    bool TooDeep() const { return tooDeep_; }
    bool TooWide() const { return tooWide_; }

    bool null() { return Fits(); }
    bool boolean(bool) { return Fits(); }
    bool number_integer(JsonNode::number_integer_t) { return Fits(); }
    bool number_unsigned(JsonNode::number_unsigned_t) { return Fits(); }
    bool number_float(JsonNode::number_float_t, const JsonNode::string_t&) { return Fits(); }
    bool string(JsonNode::string_t&) { return Fits(); }
    bool binary(JsonNode::binary_t&) { return Fits(); }
    bool start_object(std::size_t) { return Open(true); }
    bool key(JsonNode::string_t&) {
        if (!Fits()) return false;
        tooWide_ = ++open_.back() > maxObjectChildren_;
        return !tooWide_;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(false); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static constexpr std::size_t kArray = static_cast<std::size_t>(-1);

    // A value or a key inside the deepest container allowed is one level too
    // deep (the outermost value is at level 0).
    bool Fits() {
        tooDeep_ = open_.size() >= static_cast<std::size_t>(kMaxJsonDepth);
        return !tooDeep_;
    }
    bool Open(bool object) {
        if (!Fits()) return false;
        open_.push_back(object ? 0 : kArray);
        return true;
    }
    bool Close() {
        open_.pop_back();
        return true;
    }

    const std::size_t maxObjectChildren_;
    // Per open container: the children of an object so far, or kArray.
    std::vector<std::size_t> open_;
    bool tooDeep_ = false;
    bool tooWide_ = false;
};

}  // namespace

JsonNode ParseJson(std::string_view utf8_text, std::size_t max_object_children) {
    // Copying, writing and freeing a tree recurse over its depth: an answer
    // nested deeper than any server answer is refused before it can exhaust
    // the stack. A text that is no JSON is left to the parser below, which
    // says why.
    ShapeScan scan(max_object_children);
    JsonNode::sax_parse(utf8_text.begin(), utf8_text.end(), &scan);
    if (scan.TooDeep()) {
        throw JsonError("unreadable JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    if (scan.TooWide()) {
        throw JsonError("unreadable JSON: an object of more than " + std::to_string(max_object_children) +
                        " children");
    }
    try {
        return JsonNode::parse(utf8_text.begin(), utf8_text.end());
    } catch (const JsonNode::exception& e) {
        throw JsonError(std::string("unreadable JSON: ") + e.what());
    }
}

std::optional<JsonNode> TryParseJson(std::string_view utf8_text, std::size_t max_object_children) {
    try {
        return ParseJson(utf8_text, max_object_children);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

bool HasChild(const JsonNode& node, std::string_view name) {
    return node.is_object() && node.find(std::string(name)) != node.end();
}

const JsonNode& Child(const JsonNode& node, std::string_view name) {
    if (node.is_object()) {
        auto it = node.find(std::string(name));
        if (it != node.end()) return *it;
    }
    throw JsonError("JSON child \"" + std::string(name) + "\" missing");
}

std::size_t ChildCount(const JsonNode& node) {
    return (node.is_object() || node.is_array()) ? node.size() : 0;
}

const JsonNode& ChildAt(const JsonNode& node, std::size_t index) {
    if (index >= ChildCount(node)) {
        throw JsonError("JSON child " + std::to_string(index) + " missing");
    }
    if (node.is_array()) return node[index];
    auto it = node.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    return *it;
}

std::int32_t JsonInt(const JsonNode& node) {
    switch (node.type()) {
    case JsonNode::value_t::null: return 0;
    case JsonNode::value_t::boolean: return node.get<bool>() ? 1 : 0;
    case JsonNode::value_t::number_integer: {
        const auto v = node.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            throw JsonError("JSON number outside the 32-bit integer range");
        }
        return static_cast<std::int32_t>(v);
    }
    case JsonNode::value_t::number_unsigned: {
        const auto v = node.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            throw JsonError("JSON number outside the 32-bit integer range");
        }
        return static_cast<std::int32_t>(v);
    }
    case JsonNode::value_t::number_float: return CutToInt32(node.get<double>());
    case JsonNode::value_t::string: {
        auto number = NumberOfText(node.get_ref<const std::string&>());
        return number ? CutToInt32(*number) : 0;
    }
    default: return 0;  // an object or an array
    }
}

double JsonFloat(const JsonNode& node) {
    switch (node.type()) {
    case JsonNode::value_t::null: return 0.0;
    case JsonNode::value_t::boolean: return node.get<bool>() ? 1.0 : 0.0;
    case JsonNode::value_t::number_integer:
    case JsonNode::value_t::number_unsigned:
    case JsonNode::value_t::number_float: return node.get<double>();
    case JsonNode::value_t::string: return NumberOfText(node.get_ref<const std::string&>()).value_or(0.0);
    default: return 0.0;  // an object or an array
    }
}

bool JsonBool(const JsonNode& node) {
    switch (node.type()) {
    case JsonNode::value_t::null: return false;
    case JsonNode::value_t::boolean: return node.get<bool>();
    case JsonNode::value_t::number_integer:
    case JsonNode::value_t::number_unsigned:
    case JsonNode::value_t::number_float: return node.get<double>() != 0.0;
    case JsonNode::value_t::string: {
        const auto& text = node.get_ref<const std::string&>();
        if (text == "true") return true;
        if (text == "false") return false;
        auto number = NumberOfText(text);
        return number && *number != 0.0;
    }
    default: return false;  // an object or an array
    }
}

std::string JsonTextUtf8(const JsonNode& node) {
    switch (node.type()) {
    case JsonNode::value_t::string: return node.get<std::string>();
    case JsonNode::value_t::null: return "null";
    case JsonNode::value_t::boolean:
    case JsonNode::value_t::number_integer:
    case JsonNode::value_t::number_unsigned:
    case JsonNode::value_t::number_float: return Dump(node);
    default: return {};  // an object or an array
    }
}

std::wstring JsonText(const JsonNode& node) { return Utf8ToWide(JsonTextUtf8(node)); }

SharedJsonNode ShareJsonNode(const JsonNode& node) { return std::make_shared<const JsonNode>(node); }

// ------------------------------------------------------------------ writing

std::string JsonDoubleText(double value) {
    // JSON has no NaN or infinity; null keeps the body readable.
    if (!std::isfinite(value)) return "null";
    constexpr double kWholeTolerance = 0.00001;
    constexpr double kLongLimit = 9.0e18;
    const double whole = std::trunc(value);
    if (std::fabs(whole) < kLongLimit && std::fabs(value - whole) < kWholeTolerance) {
        return std::to_string(static_cast<long long>(whole));
    }
    char buffer[400];
    constexpr int kDecimals = 6;
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, kDecimals);
    if (ec != std::errc()) return Dump(JsonNode(value));
    std::string text(buffer, ptr);
    const auto dot = text.find('.');
    if (dot != std::string::npos) {
        auto last = text.find_last_not_of('0');
        if (last == dot) --last;
        text.erase(last + 1);
    }
    return text;
}

void JsonBodyObject::AppendKey(std::string_view key) {
    if (!members_.empty()) members_ += ',';
    members_ += EncodeString(key);
    members_ += ':';
}

JsonBodyObject& JsonBodyObject::AddInt(std::string_view key, std::int64_t value) {
    AppendKey(key);
    members_ += Dump(JsonNode(value));
    return *this;
}

JsonBodyObject& JsonBodyObject::AddDouble(std::string_view key, double value) {
    AppendKey(key);
    members_ += JsonDoubleText(value);
    return *this;
}

JsonBodyObject& JsonBodyObject::AddBool(std::string_view key, bool value) {
    AppendKey(key);
    members_ += Dump(JsonNode(value));
    return *this;
}

JsonBodyObject& JsonBodyObject::AddText(std::string_view key, std::wstring_view value) {
    AppendKey(key);
    members_ += EncodeString(WideToUtf8(value));
    return *this;
}

JsonBodyObject& JsonBodyObject::AddTextUtf8(std::string_view key, std::string_view value) {
    AppendKey(key);
    members_ += EncodeString(value);
    return *this;
}

JsonBodyObject& JsonBodyObject::AddNull(std::string_view key) {
    AppendKey(key);
    members_ += "null";
    return *this;
}

JsonBodyObject& JsonBodyObject::AddNode(std::string_view key, const JsonNode& node) {
    AppendKey(key);
    members_ += Dump(node);
    return *this;
}

JsonBodyObject& JsonBodyObject::AddObject(std::string_view key, const JsonBodyObject& object) {
    AppendKey(key);
    members_ += object.Write();
    return *this;
}

JsonBodyObject& JsonBodyObject::AddArray(std::string_view key, const JsonBodyArray& array) {
    AppendKey(key);
    members_ += array.Write();
    return *this;
}

std::string JsonBodyObject::Write() const { return "{" + members_ + "}"; }

std::wstring JsonBodyObject::WriteWide() const { return Utf8ToWide(Write()); }

void JsonBodyArray::Separate() {
    if (count_ > 0) elements_ += ',';
    ++count_;
}

JsonBodyArray& JsonBodyArray::AddInt(std::int64_t value) {
    Separate();
    elements_ += Dump(JsonNode(value));
    return *this;
}

JsonBodyArray& JsonBodyArray::AddDouble(double value) {
    Separate();
    elements_ += JsonDoubleText(value);
    return *this;
}

JsonBodyArray& JsonBodyArray::AddBool(bool value) {
    Separate();
    elements_ += Dump(JsonNode(value));
    return *this;
}

JsonBodyArray& JsonBodyArray::AddText(std::wstring_view value) {
    Separate();
    elements_ += EncodeString(WideToUtf8(value));
    return *this;
}

JsonBodyArray& JsonBodyArray::AddNode(const JsonNode& node) {
    Separate();
    elements_ += Dump(node);
    return *this;
}

JsonBodyArray& JsonBodyArray::AddObject(const JsonBodyObject& object) {
    Separate();
    elements_ += object.Write();
    return *this;
}

JsonBodyArray& JsonBodyArray::AddArray(const JsonBodyArray& array) {
    Separate();
    elements_ += array.Write();
    return *this;
}

std::string JsonBodyArray::Write() const { return "[" + elements_ + "]"; }
