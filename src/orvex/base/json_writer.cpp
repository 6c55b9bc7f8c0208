#include <cmath>

#include <fmt/core.h>

#include "orvex/base/json.hpp"
#include "orvex/base/text.hpp"

namespace orvex::json {
namespace {

class Writer {
public:
    explicit Writer(std::optional<int> indent, std::string out = {}) : indent_(indent), out_(std::move(out)) {}

    std::string text(std::string_view text) && {
        string(text);
        return std::move(out_);
    }

    std::string document(const Json& root) && {
        value(root, 0);
        return std::move(out_);
    }

private:
    void value(const Json& item, int depth) {
        if (depth > MAX_DEPTH) {
            throw JsonError("a value is nested too deeply to be written as JSON");
        }
        if (item.is_structured()) {
            container(item, depth);
        } else if (item.is_string()) {
            string(item.get_ref<const std::string&>());
        } else if (item.is_number_float()) {
            real(item.get<double>());
        } else if (item.is_number_unsigned()) {
            out_ += std::to_string(item.get<std::uint64_t>());
        } else if (item.is_number_integer()) {
            out_ += std::to_string(item.get<std::int64_t>());
        } else if (item.is_boolean()) {
            out_ += item.get<bool>() ? "true" : "false";
        } else if (item.is_null()) {
            out_ += "null";
        } else {
            throw JsonError(fmt::format("a {} value has no JSON form", item.type_name()));
        }
    }

    void container(const Json& items, int depth) {
        out_ += items.is_object() ? '{' : '[';
        for (auto item = items.begin(); item != items.end(); ++item) {
            if (item != items.begin()) {
                out_ += indent_ ? "," : ", ";
            }
            new_line(depth + 1);
            if (items.is_object()) {
                string(item.key());
                out_ += ": ";
            }
            value(*item, depth + 1);
        }
        if (!items.empty()) {
            new_line(depth);
        }
        out_ += items.is_object() ? '}' : ']';
    }

    void new_line(int depth) {
        if (indent_) {
            out_.append("\n").append(static_cast<std::size_t>(*indent_) * depth, ' ');
        }
    }

    void real(double number) {
        if (std::isnan(number)) {
            out_ += "NaN";
        } else if (std::isinf(number)) {
            out_ += number > 0 ? "Infinity" : "-Infinity";
        } else {
            out_ += text::from_double(number);
        }
    }

    void string(std::string_view rest) {
        out_ += '"';
        while (!rest.empty()) {
            const auto code_point = text::take_code_point(rest);
            if (!code_point) {
                throw JsonError("a text that is not UTF-8 has no JSON form");
            }
            character(*code_point);
        }
        out_ += '"';
    }

    void character(char32_t c) {
        constexpr std::u32string_view MEANINGS = U"\"\\\b\f\n\r\t";
        constexpr std::string_view NAMES = "\"\\bfnrt";
        if (c >= ' ' && c <= '~' && c != '"' && c != '\\') {
            out_ += static_cast<char>(c);
        } else if (const auto named = MEANINGS.find(c); named != std::u32string_view::npos) {
            out_.append({'\\', NAMES[named]});
        } else if (c < 0x10000) {
            code_unit(c);
        } else {
            code_unit(0xD800 + ((c - 0x10000) >> 10));
            code_unit(0xDC00 + (c & 0x3FF));
        }
    }

    void code_unit(unsigned unit) { out_ += fmt::format("\\u{:04x}", unit); }

    std::optional<int> indent_;
    std::string out_;
};

}  // namespace

std::string dump(const Json& value, std::optional<int> indent) {
    return Writer(indent).document(value);
}

void append_text(std::string& out, std::string_view text) {
    out = Writer(std::nullopt, std::move(out)).text(text);
}

}  // namespace orvex::json
