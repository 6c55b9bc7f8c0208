/*
 * Spells out a duration as counts of units from weeks down to seconds, leaving out those whose
 * count is zero.
 */
#include <array>

#include <fmt/format.h>

#include "orvex/dataset/setup.hpp"

namespace orvex::setup {
namespace {

struct Interval {
    std::string_view name;
    std::int64_t seconds;
};

constexpr std::array<Interval, 5> INTERVALS{
    {{"week", 604'800}, {"day", 86'400}, {"hour", 3'600}, {"minute", 60}, {"second", 1}}};

std::string in_words(std::int64_t seconds, std::string_view decimals) {
    std::vector<std::string> parts;
    for (const auto& interval : INTERVALS) {
        // What a larger unit leaves goes to the next, so 3,725 gives "1 hour, 2 minutes, 5
        // seconds". Zero or negative input yields an empty text.
        if (const auto count = seconds / interval.seconds; count > 0) {
            parts.push_back(fmt::format("{}{} {}{}", count, decimals, interval.name, count == 1 ? "" : "s"));
            seconds %= interval.seconds;
        }
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

std::string display_time(double seconds, int /*granularity*/) {
    // The cast drops the fraction: 61.5 gives "1.0 minute, 1.0 second".
    return in_words(static_cast<std::int64_t>(seconds), ".0");
}

std::string display_time(std::int64_t seconds, int /*granularity*/) {
    return in_words(seconds, "");
}

}  // namespace orvex::setup
