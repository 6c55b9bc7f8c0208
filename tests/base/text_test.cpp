/*
 * Checks the UTF-8 repair against Python's own decoder, and the small string helpers on empty or
 * awkward input.
 */
#include "orvex/base/text.hpp"

#include <random>

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::text {
namespace {

TEST(Text, MendsUtf8AsPythonDoes) {
    constexpr std::string_view TRICKY_BYTES = "a\x80\x8f\x90\x9f\xa0\xbf\xc0\xc2\xe0\xe1\xed\xf0\xf1\xf4\xf5";
    std::mt19937 random(1);
    std::string bytes;
    for (int i = 0; i < 20'000; ++i) {
        bytes += TRICKY_BYTES[random() % TRICKY_BYTES.size()];
    }
    const auto expected = test::run_python(
        "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read().decode(errors='replace').encode())",
        {test::write_file("bytes", bytes)});
    // Compared inside EXPECT_TRUE, so a failure does not print two very long strings.
    EXPECT_TRUE(to_valid_utf8(bytes) == expected);
    EXPECT_FALSE(is_utf8(bytes));
    EXPECT_TRUE(is_utf8(expected));
}

TEST(Text, HandlesEmptyPieces) {
    EXPECT_EQ(trim(" \t\n"), "");
    EXPECT_EQ(trim(" a b\r\n"), "a b");
    EXPECT_THAT(split(",a,", ','), testing::ElementsAre("", "a", ""));
    // The search goes on after the text just put in; were that searched too, replacing a with aa
    // would never end.
    EXPECT_EQ(replace_all("aXaa", "a", "aa"), "aaXaaaa");
    EXPECT_EQ(to_number<int>(""), std::nullopt);
    EXPECT_EQ(to_number<int>("12x"), std::nullopt);
}

}  // namespace
}  // namespace orvex::text
