#include "orvex/base/text.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace orvex::text {

std::string_view trim(std::string_view text) {
    constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";
    text.remove_prefix(std::min(text.find_first_not_of(WHITE_SPACE), text.size()));
    return text.substr(0, text.find_last_not_of(WHITE_SPACE) + 1);
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (auto end = text.find(separator); end != std::string_view::npos; end = text.find(separator)) {
        pieces.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    pieces.push_back(text);
    return pieces;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    for (auto at = text.find(from); at != std::string_view::npos && !from.empty(); at = text.find(from)) {
        result.append(text.substr(0, at)).append(to);
        text.remove_prefix(at + from.size());
    }
    return result.append(text);
}

std::string from_double(double value) {
    auto digits = fmt::format("{}", value);
    if (digits.find_first_not_of("-0123456789") == std::string::npos) {
        digits += ".0";
    }
    return digits == "-nan" ? "nan" : digits;
}

std::optional<char32_t> take_code_point(std::string_view& text) {
    const auto lead = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
    if (lead < 0x80) {
        return lead;
    }
    if (lead < 0xC2 || lead > 0xF4) {
        return std::nullopt;
    }

    // The range of the second byte is what rules out overlong forms, surrogates and values beyond U+10FFFF.
    unsigned lowest = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned highest = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    const int continuations = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t code_point = lead & (0x3FU >> continuations);
    for (int i = 0; i < continuations; ++i) {
        const unsigned byte = text.empty() ? 0 : static_cast<unsigned char>(text.front());
        if (byte < lowest || byte > highest) {
            return std::nullopt;
        }
        code_point = code_point << 6 | (byte & 0x3F);
        text.remove_prefix(1);
        lowest = 0x80;
        highest = 0xBF;
    }
    return code_point;
}

void append_utf8(std::string& text, char32_t code_point) {
    if (code_point < 0x80) {
        text += static_cast<char>(code_point);
        return;
    }
    const int continuations = code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
    text += static_cast<char>(0xFF80 >> continuations | code_point >> (6 * continuations));
    for (int i = continuations - 1; i >= 0; --i) {
        text += static_cast<char>(0x80 | (code_point >> (6 * i) & 0x3F));
    }
}

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!take_code_point(bytes)) {
            return false;
        }
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string result;
    while (!bytes.empty()) {
        append_utf8(result, take_code_point(bytes).value_or(REPLACEMENT_CHARACTER));
    }
    return result;
}

}  // namespace orvex::text
