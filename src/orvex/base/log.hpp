#pragma once

#include <functional>
#include <string_view>

/// Progress and failure lines for the operator. They go to standard error, which leaves standard output to results.
/// Any thread may call; each line is written whole, and no call fails.
namespace orvex::log {

/// `start` is written ahead of the line.
void info(std::string_view message, std::string_view start = {}) noexcept;
void error(std::string_view message) noexcept;

/// As `info` and `error`, with the local date and time.
void dated(std::string_view message) noexcept;
void dated_error(std::string_view message) noexcept;

struct Line {
    std::string_view message;
    std::string_view start;
    bool is_error = false;
    bool is_dated = false;
};

/// Receives the lines in place of the console, one at a time. It must not log.
using Sink = std::function<void(const Line&)>;

/// Replaces the sink and returns the previous one. An empty sink stands for the console.
Sink set_sink(Sink sink);

/// From now on, a failure that nothing catches, such as one that a library throws on a thread of its own, ends the
/// process with status 1 and the line that `explain` gives of it, where it would abort it. For programs.
void end_uncaught_failures_with_a_line();

}  // namespace orvex::log
