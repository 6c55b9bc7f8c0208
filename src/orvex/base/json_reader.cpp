#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "orvex/base/json.hpp"
#include "orvex/base/text.hpp"

namespace orvex::json {
namespace {

/// Collects the members of one object. `Json`'s own insertion searches linearly and copies values as it grows.
class ObjectBuilder {
public:
    void set(std::string key, Json value) {
        if (const auto place = place_of(key); place < members_.size()) {
            members_[place].second = std::move(value);
        } else {
            members_.emplace_back(std::move(key), std::move(value));
        }
    }

    Json finish() && {
        Json::object_t object;
        object.reserve(members_.size());
        for (auto& [key, value] : members_) {
            object.emplace_back(std::move(key), std::move(value));
        }
        return object;
    }

private:
    using Member = std::pair<std::string, Json>;

    /// Up to this many members a scan is quicker than an index.
    static constexpr std::size_t SCAN_LIMIT = 16;

    /// Where `key` is, or where it is about to be.
    std::size_t place_of(const std::string& key) {
        if (members_.size() <= SCAN_LIMIT) {
            return std::ranges::find(members_, key, &Member::first) - members_.begin();
        }
        for (auto place = index_.size(); place < members_.size(); ++place) {
            index_.emplace(members_[place].first, place);
        }
        return index_.try_emplace(key, members_.size()).first->second;
    }

    std::vector<Member> members_;
    std::unordered_map<std::string, std::size_t> index_;
};

using Visitor = std::function<void(std::string_view key, std::string_view value)>;

class Reader {
public:
    explicit Reader(std::string_view text) : size_(text.size()), rest_(text) {}

    Json document() {
        Json result = value(0);
        end();
        return result;
    }

    /// The members of the object under the key `inner`, when it has that spelling, go to `inner_member`, after `member`
    /// is handed that key with the empty text.
    void members(const Visitor& member, std::string_view inner = {}, const Visitor* inner_member = nullptr,
                 int depth = 0) {
        if (depth > MAX_DEPTH) {
            fail("nested too deeply");
        }
        expect("{");
        if (!take_token("}")) {
            do {
                skip_white_space();
                const auto key = span([&] {
                    expect("\"");
                    skip_string();
                });
                expect(":");
                skip_white_space();
                if (inner_member != nullptr && plain_text(key) == inner && rest_.starts_with('{')) {
                    member(key, {});
                    members(*inner_member, {}, nullptr, depth + 1);
                } else {
                    const auto value = span([&] { skip(depth + 1); });
                    member(key, value);
                }
            } while (take_token(","));
            expect("}");
        }
        if (depth == 0) {
            end();
        }
    }

private:
    void end() {
        skip_white_space();
        if (!rest_.empty()) {
            fail("expected the end of the text");
        }
    }

    /// The text that `read` takes.
    std::string_view span(const auto& read) {
        const char* first = rest_.data();
        read();
        return {first, rest_.data()};
    }

    /// Checks a value without keeping it.
    void skip(int depth) {
        if (depth > MAX_DEPTH) {
            fail("nested too deeply");
        }
        if (take_token("{")) {
            if (!take_token("}")) {
                do {
                    expect("\"");
                    skip_string();
                    expect(":");
                    skip(depth + 1);
                } while (take_token(","));
                expect("}");
            }
        } else if (take("[")) {
            if (!take_token("]")) {
                do {
                    skip(depth + 1);
                } while (take_token(","));
                expect("]");
            }
        } else if (take("\"")) {
            skip_string();
        } else {
            value(depth);
        }
    }

    void skip_string() {
        while (true) {
            take_while([](unsigned char c) { return c >= ' ' && c < 0x80 && c != '"' && c != '\\'; });
            if (take("\"")) {
                return;
            }
            if (rest_.empty()) {
                fail("unterminated text");
            }
            take("\\") ? escape() : wide_character();
        }
    }

    Json value(int depth) {
        if (depth > MAX_DEPTH) {
            fail("nested too deeply");
        }
        if (take_token("{")) {
            return object(depth);
        }
        if (take("[")) {
            return list(depth);
        }
        if (take("\"")) {
            return string();
        }
        if (take("true")) {
            return true;
        }
        if (take("false")) {
            return false;
        }
        return take("null") ? Json() : number();
    }

    Json object(int depth) {
        ObjectBuilder members;
        if (!take_token("}")) {
            do {
                expect("\"");
                auto key = string();
                expect(":");
                members.set(std::move(key), value(depth + 1));
            } while (take_token(","));
            expect("}");
        }
        return std::move(members).finish();
    }

    Json list(int depth) {
        Json::array_t items;
        if (!take_token("]")) {
            do {
                items.push_back(value(depth + 1));
            } while (take_token(","));
            expect("]");
        }
        return items;
    }

    std::string string() {
        std::string result;
        while (true) {
            result += take_while([](unsigned char c) { return c >= ' ' && c < 0x80 && c != '"' && c != '\\'; });
            if (take("\"")) {
                return result;
            }
            if (rest_.empty()) {
                fail("unterminated text");
            }
            text::append_utf8(result, take("\\") ? escape() : wide_character());
        }
    }

    char32_t wide_character() {
        const auto code_point = text::take_code_point(rest_);
        if (!code_point || *code_point < ' ') {
            fail("invalid character");
        }
        return *code_point;
    }

    char32_t escape() {
        constexpr std::string_view NAMES = "\"\\/bfnrt";
        constexpr std::string_view MEANINGS = "\"\\/\b\f\n\r\t";
        for (std::size_t i = 0; i < NAMES.size(); ++i) {
            if (take(NAMES.substr(i, 1))) {
                return MEANINGS[i];
            }
        }
        if (!take("u")) {
            fail("invalid escape");
        }

        const char32_t unit = code_unit();
        if (unit < 0xD800 || unit > 0xDFFF) {
            return unit;
        }
        if (const auto before = rest_; unit < 0xDC00 && take("\\u")) {
            if (const char32_t low = code_unit(); low >= 0xDC00 && low <= 0xDFFF) {
                return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            rest_ = before;
        }
        return text::REPLACEMENT_CHARACTER;  // Half a surrogate pair has no UTF-8 form.
    }

    char32_t code_unit() {
        std::uint16_t unit = 0;
        const char* first = rest_.data();
        if (rest_.size() < 4 || std::from_chars(first, first + 4, unit, 16).ptr != first + 4) {
            fail("invalid escape");
        }
        rest_.remove_prefix(4);
        return unit;
    }

    Json number() {
        constexpr double INFINITE = std::numeric_limits<double>::infinity();
        if (take("NaN")) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        const char* first = rest_.data();
        const bool negative = take("-");
        if (take("Infinity")) {
            return negative ? -INFINITE : INFINITE;
        }

        if (!take("0")) {
            digits();
        }
        if (take(".")) {
            digits();
        }
        if (take("e+") || take("e-") || take("e") || take("E+") || take("E-") || take("E")) {
            digits();
        }

        const std::string_view spelling(first, rest_.data());
        if (const auto whole = text::to_number<std::int64_t>(spelling)) {
            return *whole;
        }
        if (const auto whole = text::to_number<std::uint64_t>(spelling)) {
            return *whole;
        }
        if (const auto real = text::to_number<double>(spelling)) {
            return *real;
        }
        return std::strtod(std::string(spelling).c_str(), nullptr);  // Out of range: rounds to zero or infinity.
    }

    void digits() {
        if (take_while([](char c) { return c >= '0' && c <= '9'; }).empty()) {
            fail("expected a value");
        }
    }

    std::string_view take_while(auto predicate) {
        const std::string_view taken(rest_.begin(), std::ranges::find_if_not(rest_, predicate));
        rest_.remove_prefix(taken.size());
        return taken;
    }

    bool take(std::string_view word) {
        const bool found = rest_.starts_with(word);
        rest_.remove_prefix(found ? word.size() : 0);
        return found;
    }

    void skip_white_space() {
        take_while([](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
    }

    bool take_token(std::string_view token) {
        skip_white_space();
        return take(token);
    }

    void expect(std::string_view token) {
        if (!take_token(token)) {
            fail(fmt::format("expected '{}'", token));
        }
    }

    [[noreturn]] void fail(std::string_view reason) const {
        throw JsonError(fmt::format("invalid JSON at byte {}: {}", size_ - rest_.size(), reason));
    }

    std::size_t size_;
    std::string_view rest_;
};

}  // namespace

Json parse(std::string_view text) {
    return Reader(text).document();
}

void for_each_member(std::string_view text, const Visitor& member) {
    Reader(text).members(member);
}

void for_each_member(std::string_view text, const Visitor& member, std::string_view inner,
                     const Visitor& inner_member) {
    Reader(text).members(member, inner, &inner_member);
}

std::optional<std::string_view> plain_text(std::string_view value) {
    if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) {
        return std::nullopt;
    }
    const auto inside = value.substr(1, value.size() - 2);
    const bool is_plain =
        std::ranges::all_of(inside, [](unsigned char c) { return c >= ' ' && c < 0x80 && c != '"' && c != '\\'; });
    return is_plain ? std::optional(inside) : std::nullopt;
}

std::optional<Json> try_parse(std::string_view text) {
    try {
        return parse(text);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

}  // namespace orvex::json
