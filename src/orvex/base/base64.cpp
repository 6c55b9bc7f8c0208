/*
 * Both directions share one scheme: bits takes input at its low end, count tells how many low bits
 * are still to be used, and the inner loop takes output from the top of those. Used bits stay
 * above them and are masked or cast away.
 */
#include "orvex/base/base64.hpp"

#include "orvex/base/error.hpp"

namespace orvex::base64 {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view IGNORED = "= \t\r\n";

}  // namespace

std::string encode(std::string_view bytes) {
    std::string text;
    unsigned bits = 0;
    int count = 0;
    for (const unsigned char byte : bytes) {
        bits = bits << 8 | byte;
        for (count += 8; count >= 6; count -= 6) {
            text += ALPHABET[bits >> (count - 6) & 63];
        }
    }
    // One or two bytes beyond a multiple of three leave 2 or 4 bits, filled up with zeros: "M" is
    // 77, which gives 19 (T), then 16 (Q), and padding makes it "TQ==".
    if (count > 0) {
        text += ALPHABET[bits << (6 - count) & 63];
    }
    return text.append((4 - text.size() % 4) % 4, '=');
}

std::string decode(std::string_view text) {
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        if (const auto digit = ALPHABET.find(c); digit != std::string_view::npos) {
            bits = bits << 6 | digit;
            for (count += 6; count >= 8; count -= 8) {
                bytes += static_cast<char>(bits >> (count - 8));
            }
        } else if (IGNORED.find(c) == std::string_view::npos) {
            throw Error("the text is not base64");
        }
    }
    // Fewer than 8 bits left over are dropped: "TQ" gives 77 and leaves 4.
    return bytes;
}

}  // namespace orvex::base64
