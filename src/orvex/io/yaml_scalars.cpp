#include "orvex/io/detail/yaml_scalars.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

#include "orvex/base/text.hpp"

namespace orvex::yaml::detail {
namespace {

/// No sensible number or date is longer, and `std::regex` recurses for every character.
constexpr std::size_t LONGEST_NUMBER = 400;

bool is_one_of(std::string_view plain, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, plain) != words.end();
}

bool begins_like_a_number(std::string_view plain) {
    return plain.find_first_of("+-.0123456789") == 0;
}

/// Digits in groups, as in 1:30:00, count in sixties.
double real_value(std::string_view digits) {
    double value = 0;
    for (const auto group : text::split(digits, ':')) {
        value = value * 60 + std::strtod(std::string(group).c_str(), nullptr);
    }
    return value;
}

/// An integer too large for 64 bits becomes the nearest real number.
Value integer_value(std::string_view digits, bool negative) {
    const int base = digits.starts_with("0x") ? 16 : digits.starts_with("0b") ? 2 : digits.starts_with('0') ? 8 : 10;
    digits.remove_prefix(base == 16 || base == 2 ? 2 : 0);

    long double value = 0;
    for (const auto group : text::split(digits, ':')) {
        long double part = 0;
        for (const char digit : text::lower(group)) {
            part = part * base + (digit <= '9' ? digit - '0' : digit - 'a' + 10);
        }
        value = value * 60 + part;
    }
    value = negative ? -value : value;
    return value >= -0x1p63L && value < 0x1p63L ? Value(static_cast<std::int64_t>(value))
                                                : Value(static_cast<double>(value));
}

Value resolve_number(const std::string& plain) {
    static const std::regex INTEGER("[-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0[0-7_]*|[1-9][0-9_]*(:[0-5]?[0-9])*)");
    static const std::regex REAL(
        R"(([-+]?[0-9][0-9_]*\.[0-9_]*|\.[0-9][0-9_]*)([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*)");
    static const std::regex TIMESTAMP(
        R"(\d{4}-\d\d-\d\d|\d{4}-\d\d?-\d\d?([Tt]|[ \t]+)\d\d?:\d\d:\d\d(\.\d*)?([ \t]*(Z|[-+]\d\d?(:\d\d)?))?)");

    const bool negative = plain.starts_with('-');
    const auto unsigned_part = plain.substr(negative || plain.starts_with('+') ? 1 : 0);
    const auto digits = text::replace_all(unsigned_part, "_", "");
    if (std::regex_match(plain, INTEGER)) {
        return integer_value(digits, negative);
    }
    if (std::regex_match(plain, REAL)) {
        return negative ? -real_value(digits) : real_value(digits);
    }
    if (is_one_of(unsigned_part, {".inf", ".Inf", ".INF"})) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (is_one_of(plain, {".nan", ".NaN", ".NAN"})) {
        return std::nan("");
    }
    return std::regex_match(plain, TIMESTAMP) ? Value(Timestamp{plain}) : Value(plain);
}

}  // namespace

Value resolve(const std::string& plain) {
    if (is_one_of(plain, {"", "~", "null", "Null", "NULL"})) {
        return nullptr;
    }
    if (is_one_of(plain, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
        return true;
    }
    if (is_one_of(plain, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        return false;
    }
    return begins_like_a_number(plain) && plain.size() <= LONGEST_NUMBER ? resolve_number(plain) : Value(plain);
}

bool reads_as_text(const std::string& plain) {
    if (is_one_of(plain, {"<<", "="}) || (begins_like_a_number(plain) && plain.size() > LONGEST_NUMBER)) {
        return false;
    }
    return std::holds_alternative<std::string>(resolve(plain));
}

}  // namespace orvex::yaml::detail
