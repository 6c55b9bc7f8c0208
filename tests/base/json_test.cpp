/*
 * Pins down how JSON text is written, read, compared and looked up. Written text is held against
 * Python's json module, run as a child process, and read back to prove the round trip. Reading is
 * tested in two ways: parse builds a whole value, while for_each_member hands raw slices of the
 * text to callbacks and must refuse the same malformed values. The rest covers equality, the
 * errors of lookups and the cost of very large objects.
 */
#include "orvex/base/json.hpp"

#include <bit>
#include <cmath>
#include <random>

#include <fmt/core.h>

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::json {
namespace {

using testing::HasSubstr;

TEST(Json, WritesTheBytesThatPythonWrites) {
    Json value = {{"b", {1, -2, UINT64_MAX, 1.0, -0.0, 1e-4, 1e-5, 1e15, 1e16, NAN, INFINITY, -INFINITY}},
                  {"a", {"no", "123", "", "é€😀", "\"\\/\b\f\n\r\t\x01\x7f", std::string(1, '\0')}},
                  {"é", {{"list", Json::array()}, {"object", Json::object()}, {"none", nullptr}, {"yes", true}}}};
    std::mt19937_64 random(1);
    for (int i = 0; i < 2000; ++i) {
        // Random bit patterns reach subnormals, huge exponents and NaNs that handpicked numbers
        // miss; the fixed seed gives the same ones on each run.
        value["reals"].push_back(std::bit_cast<double>(random()));
    }

    for (const auto indent : {std::optional<int>(), std::optional(4)}) {
        const auto text = dump(value, indent);
        // Python parses the text and writes it again, so equal bytes mean that both agree on
        // escapes, spacing and the shortest digits of reals. eval turns the argument into None or
        // 4.
        const auto rewritten = test::run_python(
            "import json, sys; print(json.dumps(json.load(open(sys.argv[1])), indent=eval(sys.argv[2])), end='')",
            {test::write_file("value.json", text), indent ? "4" : "None"});
        EXPECT_EQ(text, rewritten);
        // Texts are compared, not values, because a NaN never equals itself.
        EXPECT_EQ(dump(parse(text), indent), text);
    }
}

TEST(Json, ReadsEverySpelling) {
    // A repeated key takes its last value but keeps its first place; a lone surrogate becomes
    // U+FFFD; an integer too long for 64 bits becomes a real; an overflowing exponent gives an
    // infinity and an underflowing one zero.
    const std::pair<const char*, const char*> cases[] = {
        {" [ 1 ,\t2\r\n] ", "[1, 2]"},
        {R"({"a":1,"b":2,"a":3})", R"({"a": 3, "b": 2})"},
        {R"("\u00E9é\ud83d\ude00\/")", R"("\u00e9\u00e9\ud83d\ude00/")"},
        {R"("\ud83d\u0041\ude00")", R"("\ufffdA\ufffd")"},
        {"[1E2, 2e-1, -0, 1e999, -1e999, 1e-999]", "[100.0, 0.2, 0, Infinity, -Infinity, 0.0]"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(dump(parse(text)), expected) << text;
    }
}

TEST(Json, RefusesWhatIsNotOneValue) {
    for (const char* text : {"",
                             " ",
                             "1 2",
                             "01",
                             "1.",
                             ".5",
                             "+1",
                             "1e",
                             "-",
                             "-NaN",
                             "tru",
                             "[1,]",
                             "[1",
                             "{1: 2}",
                             R"({"a" 1})",
                             R"({"a": 1,})",
                             "\"open",
                             "\"a\nb\"",
                             R"("\x")",
                             R"("\u12")",
                             R"("\u-123")",
                             "\"\\",
                             "\"\xff\"",
                             "\"\xc0\x80\"",
                             "\"\xed\xa0\x80\""}) {
        EXPECT_THROW(parse(text), JsonError) << text;
    }
    EXPECT_THAT([] { parse(std::string(200'000, '[')); }, test::throws<JsonError>(HasSubstr("nested too deeply")));
}

TEST(Json, ReadsMembersOneAtATimeAsParseWouldReadThem) {
    using Members = std::vector<std::pair<std::string, std::string>>;
    const auto read = [](std::string_view text, std::optional<std::string_view> inner = std::nullopt) {
        Members members;
        const auto keep = [&](std::string_view key, std::string_view value) { members.emplace_back(key, value); };
        if (inner) {
            for_each_member(text, keep, *inner, [&](std::string_view key, std::string_view value) {
                members.emplace_back("in " + std::string(key), value);
            });
        } else {
            for_each_member(text, keep);
        }
        return members;
    };
    // Keys and values come as they are spelled, with quotes and escapes intact, and a repeated key
    // is reported each time: "a" arrives twice here, where parse would keep one.
    const auto text = R"( {"a" : [1, {"b": "\u00e9"}] ,"files":{"x":1, "y": {"z": "2"}},"a":null} )";
    EXPECT_EQ(read(text), (Members{{R"("a")", R"([1, {"b": "\u00e9"}])"},
                                   {R"("files")", R"({"x":1, "y": {"z": "2"}})"},
                                   {R"("a")", "null"}}));
    // The named member comes first with an empty value, then its own members one by one; deeper
    // objects such as y's stay whole.
    EXPECT_EQ(read(text, "files"), (Members{{R"("a")", R"([1, {"b": "\u00e9"}])"},
                                            {R"("files")", ""},
                                            {R"(in "x")", "1"},
                                            {R"(in "y")", R"({"z": "2"})"},
                                            {R"("a")", "null"}}));
    // The name is matched against the raw spelling, so an escaped key is not opened.
    EXPECT_EQ(read(R"({"fil\u0065s": {"x": 1}})", "files"), (Members{{R"("fil\u0065s")", R"({"x": 1})"}}));
    EXPECT_EQ(read("{}"), Members{});

    // What parse refuses, wherever it stands.
    for (const char* value : {"", "01", "[1,]", "\"a\nb\"", R"("\u12")", "\"\xff\"", "{\"x\": }", "{\"x\" 1}"}) {
        // The doubled braces are fmt's escape for single ones. The bad value lands one, two or
        // three objects deep, so that both kinds of reading meet it at each of these levels.
        for (const auto* form :
             {R"({{"a": {}}})", R"({{"files": {{"x": {}}}}})", R"({{"files": {{"x": {{"y": {}}}}}}})"}) {
            const auto wrong = fmt::format(fmt::runtime(form), value);
            EXPECT_THROW(read(wrong), JsonError) << wrong;
            EXPECT_THROW(read(wrong, "files"), JsonError) << wrong;
        }
    }
    for (const char* wrong : {"[]", "1", R"({"a": 1} 2)", R"({"a": 1,})", R"({"a": 1)"}) {
        EXPECT_THROW(read(wrong), JsonError) << wrong;
    }

    // A string is plain if it can be used straight from the text: an escape, a byte beyond ASCII,
    // a number or an open quote gives nullopt.
    const std::pair<const char*, std::optional<std::string_view>> texts[] = {
        {R"("plain / text")", "plain / text"}, {R"("")", ""},       {R"("a\"b")", std::nullopt},
        {"\"\xc3\xa9\"", std::nullopt},        {"1", std::nullopt}, {"\"", std::nullopt}};
    for (const auto& [value, plain] : texts) {
        EXPECT_EQ(plain_text(value), plain) << value;
    }
    std::string appended = "[";
    append_text(appended, "a\"\xc3\xa9");
    EXPECT_EQ(appended, R"(["a\"\u00e9")");
}

TEST(Json, RefusesToWriteWhatHasNoJsonForm) {
    EXPECT_THROW(dump("\xff"), JsonError);
    EXPECT_THROW(dump(Json::binary({1})), JsonError);
}

// Sized so that quadratic work would run into the test's time limit.
TEST(Json, ReadsAndComparesHugeObjects) {
    constexpr int KEYS = 500'000;
    std::string text = "{";
    for (int i = 0; i < KEYS; ++i) {
        text += fmt::format(R"("key{:06}": {}, )", i, i);
    }
    // The text so far ends with a comma, so two repeated keys can close the object; they replace
    // earlier values and the size stays 500'000.
    const auto value = parse(text + R"("key000003": "early", "key400000": "late"})");
    EXPECT_EQ(value.size(), KEYS);
    EXPECT_EQ(text_at(value, "key000003"), "early");
    EXPECT_EQ(text_at(value, "key400000"), "late");
    EXPECT_TRUE(equal(value, value));
}

TEST(Json, EqualityIgnoresOnlyTheOrderOfKeysAndTheKindOfNumbers) {
    const auto value = parse(R"({"a": [1, {"x": 1, "y": 2}], "b": null})");
    EXPECT_TRUE(equal(value, parse(R"({"b": null, "a": [1.0, {"y": 2, "x": 1}]})")));
    // In turn: array elements swapped, a key missing, a key renamed, an array cut short.
    for (const char* other : {R"({"a": [{"x": 1, "y": 2}, 1], "b": null})", R"({"a": [1, {"x": 1, "y": 2}]})",
                              R"({"a": [1, {"x": 1, "y": 2}], "c": null})", R"({"a": [1], "b": null})"}) {
        EXPECT_FALSE(equal(value, parse(other))) << other;
    }
}

TEST(Json, LookupsNameTheKeyThatIsWrong) {
    const Json value = {{"count", 3}};
    EXPECT_THAT([&] { at(value, "uuid"); }, test::throws<KeyError>(HasSubstr("uuid")));
    EXPECT_THAT([] { at(Json::array(), "uuid"); }, test::throws<KeyError>(HasSubstr("uuid")));
    EXPECT_THAT([&] { text_at(value, "count"); }, test::throws<JsonError>(HasSubstr("count")));
}

}  // namespace
}  // namespace orvex::json
