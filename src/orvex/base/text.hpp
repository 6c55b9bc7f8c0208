#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::text {

/// `text` without the ASCII white space at its ends.
std::string_view trim(std::string_view text);

/// `text` with its ASCII letters in lower case.
std::string lower(std::string_view text);

/// The pieces between the separators, empty ones included: always one more than there are separators.
std::vector<std::string_view> split(std::string_view text, char separator);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

/// The number that the whole of `text` spells in decimal, if it does and `Number` can hold it.
template <typename Number>
std::optional<Number> to_number(std::string_view text) {
    Number number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc{} && end == text.data() + text.size() ? std::optional(number) : std::nullopt;
}

/// The shortest digits that read back as `value`, always recognisable as a real number: 0.5, 1.0, 5e-06, 1e+16.
/// Values that are not finite read "nan", "inf" and "-inf".
std::string from_double(double value);

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

/// Takes one character off the front of the UTF-8 `text`, which must not be empty. Where it does not begin with a
/// valid sequence, takes the bytes that might have begun one and returns nothing.
std::optional<char32_t> take_code_point(std::string_view& text);

void append_utf8(std::string& text, char32_t code_point);

bool is_utf8(std::string_view bytes);

/// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace orvex::text
