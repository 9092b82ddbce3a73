// Reading adapter over nlohmann's ordered JSON and the ordered body writer
// (see Json.h for the rules).
#include "platform/json/Json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/Text.h"

namespace {

// No exception from a dump: texts we write are valid UTF-8 already, and a
// stored node came out of the parser; replace rather than throw regardless.
std::string Dump(const JsonNode& node) {
    return node.dump(-1, ' ', false, JsonNode::error_handler_t::replace);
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

// Builds the tree of an answer in one pass, in time linear in the text.
// nlohmann's own builder adds each member of an ordered object through a
// look-up of its name among the members so far, which makes an object of n
// members cost n squared; here a member is appended to the object's list,
// and a name is looked for in an index of its own once the object has more
// than a few members. A name given twice keeps its first place and takes
// the last value, as nlohmann's builder has always read it. The nesting is
// watched on the way (copying, writing and freeing a tree recurse over its
// depth), and a failure says why without quoting the text.
class AnswerBuilder {
public:
    explicit AnswerBuilder(JsonNode& root) : root_(root) {}

    const std::string& Why() const { return why_; }

    bool null() { return Value(nullptr); }
    bool boolean(bool value) { return Value(value); }
    bool number_integer(JsonNode::number_integer_t value) { return Value(value); }
    bool number_unsigned(JsonNode::number_unsigned_t value) { return Value(value); }
    bool number_float(JsonNode::number_float_t value, const JsonNode::string_t&) { return Value(value); }
    bool string(JsonNode::string_t& value) { return Value(std::move(value)); }
    bool binary(JsonNode::binary_t& value) { return Value(JsonNode::binary(std::move(value))); }
    bool start_object(std::size_t) { return Open(JsonNode::value_t::object); }
    bool start_array(std::size_t) { return Open(JsonNode::value_t::array); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    bool key(JsonNode::string_t& name) {
        OpenContainer& object = open_.back();
        auto& members = static_cast<Members&>(object.Node->get_ref<JsonNode::object_t&>());
        const std::size_t at = object.Find(members, name);
        if (at != kNone) {
            member_ = &members[at].second;  // its value is replaced by the next
            return true;
        }
        object.Indexed(name, members.size());
        members.emplace_back(std::move(name), JsonNode());
        member_ = &members.back().second;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (why_.empty()) {
            why_ = "not JSON (unreadable at byte " + std::to_string(position) + ")";
        }
        return false;
    }

private:
    using Members = JsonNode::object_t::Container;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Up to this many members a name is looked for among them; an object
    // with more gets an index of its names.
    static constexpr std::size_t kIndexFrom = 16;

    struct OpenContainer {
        JsonNode* Node;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> Names;

        std::size_t Find(const Members& members, const std::string& name) {
            if (!Names) {
                for (std::size_t i = 0; i < members.size(); ++i) {
                    if (members[i].first == name) return i;
                }
                if (members.size() < kIndexFrom) return kNone;
                Names = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i) {
                    Names->emplace(members[i].first, i);
                }
                return kNone;
            }
            const auto found = Names->find(name);
            return found == Names->end() ? kNone : found->second;
        }
        void Indexed(const std::string& name, std::size_t at) {
            if (Names) Names->emplace(name, at);
        }
    };

    // Puts the next value where it goes, made in place: the root, the end
    // of the open array, or the member whose name came last.
    template <typename V>
    JsonNode* Put(V&& value) {
        if (open_.empty()) {
            root_ = JsonNode(std::forward<V>(value));
            return &root_;
        }
        JsonNode* container = open_.back().Node;
        if (container->is_array()) {
            auto& elements = container->get_ref<JsonNode::array_t&>();
            elements.emplace_back(std::forward<V>(value));
            return &elements.back();
        }
        *member_ = JsonNode(std::forward<V>(value));
        return member_;
    }
    template <typename V>
    bool Value(V&& value) {
        if (TooDeep()) return false;
        Put(std::forward<V>(value));
        return true;
    }
    bool Open(JsonNode::value_t kind) {
        if (TooDeep()) return false;
        open_.push_back(OpenContainer{Put(kind), nullptr});
        return true;
    }
    bool Close() {
        open_.pop_back();
        return true;
    }
    // A value inside the deepest container allowed is one level too deep
    // (the outermost value is at level 0).
    bool TooDeep() {
        if (open_.size() < static_cast<std::size_t>(kMaxJsonDepth)) return false;
        why_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return true;
    }

    JsonNode& root_;
    std::vector<OpenContainer> open_;
    JsonNode* member_ = nullptr;
    std::string why_;
};

}  // namespace

std::optional<JsonNode> TryParseJson(std::string_view utf8_text, std::string* why) {
    JsonNode root;
    AnswerBuilder builder(root);
    bool read = false;
    try {
        read = JsonNode::sax_parse(utf8_text.begin(), utf8_text.end(), &builder);
    } catch (const std::exception&) {
        // Only memory can fail inside the builder.
        if (why) *why = "too big to be read";
        return std::nullopt;
    }
    if (!read) {
        if (why) *why = builder.Why().empty() ? std::string("not JSON") : builder.Why();
        return std::nullopt;
    }
    return root;
}

JsonNode ParseJson(std::string_view utf8_text) {
    std::string why;
    std::optional<JsonNode> root = TryParseJson(utf8_text, &why);
    if (!root) {
        throw JsonError("unreadable JSON: " + why);
    }
    return std::move(*root);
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
    // An object's members lie in a list: the n-th is reached at once.
    using Members = JsonNode::object_t::Container;
    return static_cast<const Members&>(node.get_ref<const JsonNode::object_t&>())[index].second;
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

std::string JsonStringText(std::string_view utf8) { return Dump(JsonNode(std::string(utf8))); }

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
    members_ += JsonStringText(key);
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
    members_ += JsonStringText(WideToUtf8(value));
    return *this;
}

JsonBodyObject& JsonBodyObject::AddTextUtf8(std::string_view key, std::string_view value) {
    AppendKey(key);
    members_ += JsonStringText(value);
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
    elements_ += JsonStringText(WideToUtf8(value));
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
