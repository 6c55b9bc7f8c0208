#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "orvex/base/base64.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/detail/yaml_scalars.hpp"
#include "orvex/io/yaml.hpp"

namespace orvex::yaml {
namespace {

constexpr std::size_t LINE_WIDTH = 80;
constexpr int INDENT = 2;

/// Readers look only so far ahead for the colon; a longer key is announced with "? ".
constexpr std::size_t LONGEST_SIMPLE_KEY = 122;

enum class Style { BLOCK, FLOW };

bool is_printable(char32_t c) {
    return c >= ' ' && c <= '~';
}

bool can_be_plain(const std::string& text, Style style) {
    const auto holds = [padded = text + ' '](std::string_view part) { return padded.find(part) != std::string::npos; };
    return detail::reads_as_text(text) && text.find_first_of(" #,[]{}&*!|>'\"%@`") != 0 && !text.ends_with(' ') &&
           !text.starts_with("---") && !text.starts_with("...") && text != "-" && text != "?" &&
           !text.starts_with("- ") && !text.starts_with("? ") && !holds(": ") && !holds(" #") &&
           (style == Style::BLOCK || text.find_first_of(",?[]{}:") == std::string::npos);
}

std::string escape(char32_t c) {
    constexpr std::u32string_view MEANINGS(U"\0\a\b\t\n\v\f\r\x1b\"\\\x85\xa0\u2028\u2029", 15);
    constexpr std::string_view NAMES = "0abtnvfre\"\\N_LP";
    if (const auto named = MEANINGS.find(c); named != std::u32string_view::npos) {
        return {'\\', NAMES[named]};
    }
    const auto code = static_cast<unsigned>(c);
    if (is_printable(c)) {
        return {static_cast<char>(c)};
    }
    return code <= 0xFF     ? fmt::format("\\x{:02X}", code)
           : code <= 0xFFFF ? fmt::format("\\u{:04X}", code)
                            : fmt::format("\\U{:08X}", code);
}

std::string spell_real(double number) {
    if (!std::isfinite(number)) {
        return std::isnan(number) ? ".nan" : number > 0 ? ".inf" : "-.inf";
    }
    const auto digits = text::from_double(number);
    return digits.find('.') == std::string::npos ? text::replace_all(digits, "e", ".0e") : digits;
}

/// Null first, then truth values, numbers and texts, each kind in its own ascending order.
bool comes_before(const Value& a, const Value& b) {
    if (a.index() != b.index()) {
        return a.index() < b.index();
    }
    return std::visit(
        [&]<typename T>(const T& left) {
            if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
                return left < std::get<T>(b);
            }
            return false;
        },
        static_cast<const Value::variant&>(a));
}

std::vector<const Mapping::value_type*> sorted(const Mapping& mapping) {
    std::vector<const Mapping::value_type*> entries;
    for (const auto& entry : mapping) {
        entries.push_back(&entry);
    }
    std::ranges::stable_sort(entries, [](auto* a, auto* b) { return comes_before(a->first, b->first); });
    return entries;
}

template <typename Collection>
const Collection* if_filled(const Value& value) {
    const auto* collection = std::get_if<Collection>(&value);
    return collection != nullptr && !collection->empty() ? collection : nullptr;
}

/// Each operation continues the current line, and starts further lines at `indent`.
class Writer {
public:
    std::string document(const Value& root) && {
        block(root, 0);
        return std::move(out_) + '\n';
    }

private:
    void block(const Value& value, int indent) {
        if (const auto* items = if_filled<List>(value)) {
            for (const auto& item : *items) {
                separate(&item != items->data(), indent);
                out_ += "- ";
                block(item, indent + INDENT);
            }
        } else if (const auto* mapping = if_filled<Mapping>(value)) {
            const auto entries = sorted(*mapping);
            for (const auto* entry : entries) {
                separate(entry != entries.front(), indent);
                block_entry(entry->first, entry->second, indent);
            }
        } else {
            inline_value(value, Style::BLOCK, std::max(indent, INDENT));
        }
    }

    void block_entry(const Value& name, const Value& content, int indent) {
        key(name, Style::BLOCK, indent);
        // A list's dashes stand in its key's own column.
        const int inner = if_filled<List>(content) != nullptr ? indent : indent + INDENT;
        if (if_filled<List>(content) != nullptr || if_filled<Mapping>(content) != nullptr) {
            new_line(inner);
        } else {
            out_ += ' ';
        }
        block(content, inner);
    }

    void key(const Value& name, Style style, int indent) {
        if (std::holds_alternative<List>(name) || std::holds_alternative<FlowList>(name) ||
            std::holds_alternative<Mapping>(name)) {
            throw Error("a collection can't be a key");
        }
        Writer unfolded;
        unfolded.width_ = SIZE_MAX;
        unfolded.inline_value(name, style, indent);
        const bool is_simple = unfolded.out_.size() <= LONGEST_SIMPLE_KEY;
        out_ += (is_simple ? "" : "? ") + unfolded.out_;
        separate(!is_simple, indent);
        out_ += ':';
    }

    void inline_value(const Value& value, Style style, int indent) {
        std::visit([&](const auto& content) { write(content, style, indent); },
                   static_cast<const Value::variant&>(value));
    }

    void write(std::nullptr_t, Style, int) { out_ += "null"; }
    void write(bool truth, Style, int) { out_ += truth ? "true" : "false"; }
    void write(std::int64_t number, Style, int) { out_ += std::to_string(number); }
    void write(double number, Style, int) { out_ += spell_real(number); }
    void write(const Timestamp& moment, Style, int) { out_ += moment.text; }
    void write(const Bytes& data, Style, int) { out_ += "!!binary '" + base64::encode(data.bytes) + "'"; }
    void write(const FlowList& list, Style style, int indent) { write(list.items, style, indent); }

    void write(const List& items, Style, int indent) {
        out_ += '[';
        for (const auto& item : items) {
            next_flow_item(&item != items.data(), indent);
            inline_value(item, Style::FLOW, indent + INDENT);
        }
        out_ += ']';
    }

    void write(const Mapping& mapping, Style, int indent) {
        out_ += '{';
        const auto entries = sorted(mapping);
        for (const auto* entry : entries) {
            next_flow_item(entry != entries.front(), indent);
            key(entry->first, Style::FLOW, indent);
            out_ += ' ';
            inline_value(entry->second, Style::FLOW, indent + INDENT);
        }
        out_ += '}';
    }

    void write(const std::string& content, Style style, int indent) {
        if (!std::ranges::all_of(content, is_printable)) {
            double_quoted(content, indent);
        } else if (can_be_plain(content, style)) {
            folded(content, indent);
        } else {
            out_ += '\'';
            folded(text::replace_all(content, "'", "''"), indent);
            out_ += '\'';
        }
    }

    /// A line break reads back as one blank, so only a lone blank between two words can become one.
    void folded(std::string_view words, int indent) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            const bool is_gap =
                words[i] == ' ' && i > 0 && i + 1 < words.size() && words[i - 1] != ' ' && words[i + 1] != ' ';
            if (is_gap && line_is_full()) {
                new_line(indent);
            } else {
                out_ += words[i];
            }
        }
    }

    void double_quoted(std::string_view rest, int indent) {
        out_ += '"';
        while (!rest.empty()) {
            const auto c = text::take_code_point(rest);
            if (!c) {
                throw Error("a text that is not UTF-8 has no YAML form");
            }
            if ((*c == ' ' || !is_printable(*c)) && !rest.empty() && line_is_full()) {
                out_ += '\\';
                new_line(indent);
                out_ += *c == ' ' ? "\\" : "";  // Or the blank would count as indentation.
            }
            out_ += escape(*c);
        }
        out_ += '"';
    }

    void next_flow_item(bool follows_another, int indent) {
        if (follows_another) {
            out_ += ',';
            line_is_full() ? new_line(indent) : out_.push_back(' ');
        }
    }

    void separate(bool needed, int indent) {
        if (needed) {
            new_line(indent);
        }
    }

    void new_line(int indent) {
        out_ += '\n';
        line_start_ = out_.size();
        out_.append(indent, ' ');
    }

    bool line_is_full() const { return out_.size() - line_start_ > width_; }

    std::string out_;
    std::size_t line_start_ = 0;
    std::size_t width_ = LINE_WIDTH;
};

}  // namespace

std::string dump(const Value& value) {
    return Writer().document(value);
}

}  // namespace orvex::yaml
