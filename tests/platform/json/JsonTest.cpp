// The JSON reading adapter (lookups and value conversions) and the
// ordered request-body writer.
#include "platform/json/Json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Parses a value text so each conversion case can be a bare JSON literal. A broken literal throws
// JsonError here, so the test fails before the conversion is reached.
JsonNode Value(const char* json) { return ParseJson(json); }

}  // namespace

TEST(JsonRead, ParseKeepsTextOrderAndRejectsBrokenText) {
    // The keys are not in alphabetical order. So begin() must yield "b" and position 1 must hold
    // 2, here and inside the nested object "c", which shows members stay in text order rather than
    // name order.
    const JsonNode root = ParseJson(R"({"b":1,"a":2,"c":{"z":0,"y":1}})");
    ASSERT_EQ(ChildCount(root), 3u);
    EXPECT_EQ(root.begin().key(), "b");
    EXPECT_EQ(JsonInt(ChildAt(root, 1)), 2);
    EXPECT_EQ(JsonInt(ChildAt(Child(root, "c"), 1)), 1);

    // Each entry breaks the text in its own way: an empty text, an unclosed object, a member
    // without a value, an unclosed list, a cut-off literal, invalid UTF-8 inside a string, and
    // text after a complete document. Both the throwing and the optional-returning entry points
    // must refuse every one.
    const char* broken[] = {"", "{", "{\"a\":}", "[1,2", "nul", "{\"a\":\"\xff\"}", "{} trailing"};
    for (const char* text : broken) {
        EXPECT_THROW(ParseJson(text), JsonError) << text;
        EXPECT_FALSE(TryParseJson(text).has_value()) << text;
    }
    // A minimal valid document must be accepted, so the loop above cannot pass merely because
    // TryParseJson refuses everything.
    ASSERT_TRUE(TryParseJson("[]").has_value());
}

TEST(JsonRead, NestingDeeperThanAnyAnswerIsRefused) {
    // Opens `levels` brackets and then closes as many, so nested(3) is "[[[]]]", a depth of 3.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Exactly kMaxJsonDepth levels is the deepest text accepted, and one level more is refused.
    EXPECT_NO_THROW(ParseJson(nested(kMaxJsonDepth)));
    EXPECT_THROW(ParseJson(nested(kMaxJsonDepth + 1)), JsonError);
    // Deep enough to exhaust the stack if a tree of it were ever copied.
    EXPECT_FALSE(TryParseJson(nested(200000)).has_value());
    // Depth counts from the document root. So 100 list levels under one object member are refused,
    // even though the object adds only one level.
    EXPECT_FALSE(TryParseJson("{\"settings\":" + nested(100) + "}").has_value());
}

namespace {

// An object of `children` members "k0", "k1", ... each holding `value`.
std::string ObjectOf(std::size_t children, const std::string& value = "{}") {
    // ObjectOf(2, "1") gives {"k0":1,"k1":1}. A comma is put before every member after the first,
    // so none trails.
    std::string text = "{";
    for (std::size_t i = 0; i < children; ++i) {
        text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + value;
    }
    return text + "}";
}

}  // namespace

// Objects of any size up to the answer bound are read, members in text
// order, each reachable by position and by name; a list has no bound either.
TEST(JsonRead, ObjectsOfAnySizeAreReadInTextOrder) {
    struct Case {
        std::size_t children;
        bool nested;
        const char* shows;
    } const cases[] = {
        {600, false, "an object root of 600 members (a server's activities or machines)"},
        {600, true, "a member object of 600 fields inside a list"},
        {100000, false, "an object root of 100 k members"},
        {100000, true, "an object of 100 k members inside a list"},
    };
    for (const Case& c : cases) {
        const std::string object = ObjectOf(c.children, "{\"id\":1}");
        // Nested cases put the object second in a list after a 1, so ChildAt(parsed, 1) reaches it
        // and the object is not the root.
        const JsonNode parsed = ParseJson(c.nested ? "[1," + object + "]" : object);
        const JsonNode& root = c.nested ? ChildAt(parsed, 1) : parsed;
        ASSERT_EQ(ChildCount(root), c.children) << c.shows;
        std::size_t i = 0;
        // Walking the iterator checks every key against k0, k1, ... in order. Name order would
        // already differ at k10, which sorts before k2.
        for (auto it = root.begin(); it != root.end(); ++it, ++i) {
            ASSERT_EQ(it.key(), "k" + std::to_string(i)) << c.shows;
        }
        // Both the last name and the last position must reach the final member. The position one
        // past the end must throw.
        EXPECT_TRUE(HasChild(root, "k" + std::to_string(c.children - 1))) << c.shows;
        EXPECT_EQ(JsonInt(Child(ChildAt(root, c.children - 1), "id")), 1) << c.shows;
        EXPECT_THROW(ChildAt(root, c.children), JsonError) << c.shows;
    }
    // A list of 100000 empty objects shows lists take any number of items.
    std::string list = "[";
    for (std::size_t i = 0; i < 100000; ++i) {
        list += i == 0 ? "{}" : ",{}";
    }
    EXPECT_EQ(ChildCount(ParseJson(list + "]")), 100000u);
}

// A name given twice keeps its first place and takes its last value, as the
// readers have always seen it, in a small object and in one large enough to
// be looked through by an index.
TEST(JsonRead, ANameGivenTwiceKeepsItsFirstPlaceAndItsLastValue) {
    struct Case {
        std::string text;
        std::vector<std::string> names;  // in text order
        const char* name;
        std::string value;  // of `name`, unformatted
        const char* shows;
    };
    std::vector<std::string> wide;
    // wideText holds 40 distinct members and ends with a comma and no closing brace. Each case
    // appends its repeated members and the brace.
    std::string wideText = "{";
    for (int i = 0; i < 40; ++i) {
        wide.push_back("k" + std::to_string(i));
        wideText += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    const Case cases[] = {
        {R"({"a":1,"b":2,"a":3})", {"a", "b"}, "a", "3", "a small object"},
        {R"({"a":{"x":1},"b":2,"a":[7]})", {"a", "b"}, "a", "[7]", "an object replaced by a list"},
        {R"({"a":1,"a":{"y":[1,2]}})", {"a"}, "a", R"({"y":[1,2]})", "a number replaced by an object"},
        {wideText + R"("k3":"late","k39":null})", wide, "k3", R"("late")", "an object of 40 members"},
        {wideText + R"("k39":"last"})", wide, "k39", R"("last")", "the last member of 40 given twice"},
        {wideText + R"("k5":1,"k5":2,"k5":3})", wide, "k5", "3", "a name given three times"},
    };
    for (const Case& c : cases) {
        const JsonNode root = ParseJson(c.text);
        std::vector<std::string> names;
        // Names are gathered by iteration. A repeated name must appear once, at its first place,
        // which is why each expected list has no duplicates.
        for (auto it = root.begin(); it != root.end(); ++it) {
            names.push_back(it.key());
        }
        EXPECT_EQ(names, c.names) << c.shows;
        // dump() gives the child's compact text. So "[7]" shows that a later list replaces an
        // earlier object whole rather than merging with it.
        EXPECT_EQ(Child(root, c.name).dump(), c.value) << c.shows;
    }
}

// Why a text is refused, for the log: said as it is, never "no JSON" for a
// JSON text, and never quoting the text.
TEST(JsonRead, ARefusedTextSaysWhy) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        std::string text;
        const char* why;
        const char* shows;
    } const cases[] = {
        {nested(kMaxJsonDepth + 1), "nested deeper than 64 levels", "a list nested one level too deep"},
        {"{\"a\":" + nested(200000) + "}", "nested deeper than 64 levels", "nesting that would exhaust the stack"},
        {"[" + ObjectOf(600) + "," + nested(kMaxJsonDepth) + "]", "nested deeper than 64 levels",
         "a wide object before a deep list"},
        {"", "not JSON", "an empty text"},
        {R"({"password":"s3cr3t",})", "not JSON (unreadable at byte", "a broken object"},
        {"{\"name\":\"s3cr3t\xff\"}", "not JSON (unreadable at byte", "invalid UTF-8 inside a text"},
        {"[1] s3cr3t", "not JSON (unreadable at byte", "text after the document"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(TryParseJson(c.text, &why).has_value()) << c.shows;
        // rfind(c.why, 0) == 0 holds only when the reason starts with c.why. For syntax errors
        // only the text up to "at byte" is fixed, so the byte position may be any number.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.shows << ": " << why;
        // Each broken text contains the same marker word, and the reason must not contain it, so
        // no piece of the refused text reaches the log.
        EXPECT_EQ(why.find("s3cr3t"), std::string::npos) << c.shows << ": " << why;
        try {
            ParseJson(c.text);
            ADD_FAILURE() << c.shows << ": read";
        } catch (const JsonError& error) {
            // ParseJson must carry the same reason in its exception. Here it is searched anywhere
            // in what(), so more words may surround it.
            EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << c.shows << ": " << error.what();
        }
    }
}

TEST(JsonRead, ChildLookupAndPresence) {
    // This object holds a null member, an array member and a capitalized name, one for each kind
    // of lookup below.
    const JsonNode root = ParseJson(R"({"id":7,"membership":null,"card":[{"id":1}],"Name":"x"})");
    EXPECT_TRUE(HasChild(root, "id"));
    EXPECT_TRUE(HasChild(root, "membership"));  // present with null counts
    EXPECT_FALSE(HasChild(root, "name"));       // case matters
    EXPECT_FALSE(HasChild(Child(root, "membership"), "visits_left"));
    EXPECT_FALSE(HasChild(Child(root, "card"), "id"));  // an array has no named child
    // A number has no named children, and asking is not an error.
    EXPECT_FALSE(HasChild(Child(root, "id"), "id"));

    // Child and ChildAt throw for a missing name, a lookup inside null, a name on an array, an
    // index past the end and an index on a number. ChildCount of a number, by contrast, is 0 and
    // does not throw.
    EXPECT_THROW(Child(root, "missing"), JsonError);
    EXPECT_THROW(Child(Child(root, "membership"), "x"), JsonError);
    EXPECT_THROW(Child(Child(root, "card"), "id"), JsonError);
    EXPECT_THROW(ChildAt(Child(root, "card"), 1), JsonError);
    EXPECT_THROW(ChildAt(Child(root, "id"), 0), JsonError);
    EXPECT_EQ(ChildCount(Child(root, "id")), 0u);
    EXPECT_EQ(JsonInt(Child(ChildAt(Child(root, "card"), 0), "id")), 1);
}

TEST(JsonRead, IntegerConversions) {
    struct Case {
        const char* json;
        std::int32_t value;
    };
    // Fractions truncate toward zero (85.7 gives 85, -1.9 gives -1) and booleans give 1 or 0.
    // Strings are read with surrounding spaces allowed, but trailing text ("12abc") or no digits
    // gives 0. Exponent form is read, so 1e3 gives 1000.
    const Case cases[] = {
        {"12", 12},           {"-3", -3},        {"85.7", 85},       {"-1.9", -1},
        {"null", 0},          {"true", 1},       {"false", 0},       {"\"12\"", 12},
        {"\"12.9\"", 12},     {"\" 7 \"", 7},    {"\"abc\"", 0},     {"\"\"", 0},
        {"\"12abc\"", 0},     {"2147483647", 2147483647},            {"-2147483648", -2147483647 - 1},
        {"1e3", 1000},        {"\"-4.5\"", -4},
        // An object or an array holds no number.
        {"{}", 0},            {"{\"id\":7}", 0}, {"[1]", 0},       {"[]", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonInt(Value(c.json)), c.value) << c.json;

    // Values outside the int32 range throw instead of wrapping. 2147483648 is one past the
    // maximum, -2147483649 one below the minimum, and a quoted 9999999999 shows strings are
    // range-checked too.
    const char* failing[] = {"2147483648", "-2147483649", "1e20", "\"9999999999\""};
    for (const char* json : failing) EXPECT_THROW(JsonInt(Value(json)), JsonError) << json;
}

TEST(JsonRead, FloatAndBoolConversions) {
    struct FloatCase {
        const char* json;
        double value;
    };
    // Null, unreadable strings, objects and arrays give 0.0. [2.5] shows that an array's first
    // item is not taken as its value.
    const FloatCase floats[] = {
        {"8.5", 8.5}, {"3", 3.0}, {"null", 0.0}, {"true", 1.0}, {"\"1.25\"", 1.25}, {"\"x\"", 0.0},
        {"[]", 0.0},  {"[2.5]", 0.0}, {"{\"a\":1.5}", 0.0},
    };
    for (const auto& c : floats) EXPECT_DOUBLE_EQ(JsonFloat(Value(c.json)), c.value) << c.json;

    struct BoolCase {
        const char* json;
        bool value;
    };
    // Any nonzero number is true, 0.5 included. A string is true only for "true" or "1", so "yes"
    // is false. An object or array is false whatever it holds.
    const BoolCase bools[] = {
        {"true", true},    {"false", false},   {"null", false},   {"1", true},
        {"0", false},      {"0.5", true},      {"2", true},       {"\"true\"", true},
        {"\"false\"", false}, {"\"1\"", true}, {"\"0\"", false},  {"\"yes\"", false},
        {"{}", false},     {"{\"a\":true}", false}, {"[true]", false},
    };
    for (const auto& c : bools) EXPECT_EQ(JsonBool(Value(c.json)), c.value) << c.json;
}

TEST(JsonRead, TextConversions) {
    struct Case {
        const char* json;
        std::wstring value;
    };
    // A string gives its decoded contents, and any other scalar gives its JSON spelling, so null
    // gives L"null", not an empty text. Objects and arrays give an empty text.
    const Case cases[] = {
        {"\"Anna\"", L"Anna"},
        {"\"J\\u00fcrgen\"", L"J\u00fcrgen"},
        {"\"\xe4\xbd\xa0\"", L"\u4f60"},
        {"null", L"null"},
        {"12", L"12"},
        {"-5", L"-5"},
        {"1.5", L"1.5"},
        {"true", L"true"},
        {"\"\"", L""},
        // An object or an array holds no text of its own.
        {"{\"a\":1}", L""},
        {"[]", L""},
        {"[\"x\"]", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonText(Value(c.json)), c.value) << c.json;
    EXPECT_EQ(JsonTextUtf8(Value("\"J\\u00fcrgen\"")), "J\xc3\xbcrgen");
    EXPECT_EQ(JsonTextUtf8(Value("{\"a\":\"b\"}")), "");
}

TEST(JsonRead, SharedNodeOutlivesItsSource) {
    // shared is declared outside the block. So the dump below runs after root is destroyed and
    // passes only if the shared node does not depend on root staying alive.
    SharedJsonNode shared;
    {
        JsonNode root = ParseJson(R"({"settings":{"pofm":20,"extra":[1,2]}})");
        shared = ShareJsonNode(Child(root, "settings"));
    }
    EXPECT_EQ(shared->dump(), R"({"pofm":20,"extra":[1,2]})");
}

TEST(JsonWrite, DoubleNumberForms) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values print with no decimal point. 3 * 0.1 prints 0.3, so binary noise in the last
    // digits is dropped. 2.000001 and 2.9999996 round to whole numbers. 1e-7 of either sign prints
    // "0" with no minus sign. 1e15 + 0.5 prints in full, without an exponent.
    const Case cases[] = {
        {0.0, "0"},          {2.0, "2"},             {-3.0, "-3"},           {8.5, "8.5"},
        {0.1, "0.1"},        {0.3 * 1.0 + 0.0, "0.3"}, {3 * 0.1, "0.3"},      {-1.5, "-1.5"},
        {1.0 / 3, "0.333333"}, {2.000001, "2"},      {2.9999996, "3"},       {123456.75, "123456.75"},
        {1e-7, "0"},         {-1e-7, "0"},           {1e15 + 0.5, "1000000000000000.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonDoubleText(c.value), c.text) << c.value;
}

TEST(JsonWrite, DoubleFormIgnoresTheLocale) {
    // Qt applications adopt the user's locale; a decimal comma must not leak.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because the pointer setlocale returns may be overwritten by the next
    // setlocale call.
    std::string saved = old ? old : "C";
    // If the comma-decimal locale is not installed, C.UTF-8 is used instead. The test then still
    // runs but sees no comma.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "C.UTF-8");
    EXPECT_EQ(JsonDoubleText(8.5), "8.5");
    // Restores the saved numeric locale so later tests format numbers as before.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(JsonWrite, ObjectKeepsOrderRepeatsKeysAndNests) {
    // The stored node has an unknown key and a nested null. AddNode must write it whole, in its
    // text order.
    const JsonNode stored = ParseJson(R"({"units":"km","pofm":20,"unknown_key":[1,{"x":null}]})");
    JsonBodyArray poms;
    poms.AddObject(JsonBodyObject().AddInt("HR", 120).AddDouble("res", 50).AddDouble("rpm", 7.5));
    poms.AddObject(JsonBodyObject());
    JsonBodyObject body;
    // Members are written in call order, and "user_comment" added twice appears twice.
    // AddDouble(50) prints "50", and an empty object or array prints {} or [].
    body.AddInt("activity", 5)
        .AddText("status", L"F")
        .AddNode("settings", stored)
        .AddText("user_comment", L"")
        .AddText("user_comment", L"")
        .AddBool("current", true)
        .AddNull("nothing")
        .AddObject("results", JsonBodyObject().AddInt("max_hr", -1).AddArray("poms", poms))
        .AddArray("empty", JsonBodyArray());
    EXPECT_EQ(body.Write(),
              R"({"activity":5,"status":"F","settings":{"units":"km","pofm":20,"unknown_key":[1,{"x":null}]},)"
              R"("user_comment":"","user_comment":"","current":true,"nothing":null,)"
              R"("results":{"max_hr":-1,"poms":[{"HR":120,"res":50,"rpm":7.5},{}]},"empty":[]})");
    EXPECT_EQ(JsonBodyObject().Write(), "{}");
}

TEST(JsonWrite, TextsAreEscapedAndUtf8) {
    JsonBodyObject body;
    body.AddText("name", L"J\u00fcrgen \"J\" \\ \u4f60\n\t")
        .AddText("control", std::wstring(1, L'\x01'))
        .AddText("bad", std::wstring(1, static_cast<wchar_t>(0xD800)))
        .AddTextUtf8("card", "00123")
        .AddText("k\u00e9y", L"v");
    EXPECT_EQ(body.Write(),
              "{\"name\":\"J\xc3\xbcrgen \\\"J\\\" \\\\ \xe4\xbd\xa0\\n\\t\",\"control\":\"\\u0001\","
              "\"bad\":\"\xef\xbf\xbd\",\"card\":\"00123\",\"k\xc3\xa9y\":\"v\"}");
    // The first 15 wide characters are {"name":" followed by the six letters of the name, matching
    // Write's text.
    EXPECT_EQ(body.WriteWide().substr(0, 15), L"{\"name\":\"J\u00fcrgen");
    // What we write parses back.
    EXPECT_NO_THROW(ParseJson(body.Write()));
}

TEST(JsonWrite, ArraysOfEveryKind) {
    JsonBodyArray inner;
    inner.AddInt(1);
    JsonBodyArray array;
    // Each Add returns the array, so calls chain. Size counts top-level items only, so the nested
    // [1] counts once.
    array.AddInt(-2).AddDouble(0.25).AddBool(false).AddText(L"x").AddNode(ParseJson("{\"a\":[]}")).AddArray(inner);
    EXPECT_EQ(array.Size(), 6u);
    EXPECT_EQ(array.Write(), R"([-2,0.25,false,"x",{"a":[]},[1]])");
    EXPECT_TRUE(JsonBodyArray().Empty());
}
