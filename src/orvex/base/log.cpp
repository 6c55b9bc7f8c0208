#include "orvex/base/log.hpp"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/chrono.h>

#include "orvex/base/console.hpp"
#include "orvex/base/error.hpp"

namespace orvex::log {
namespace {

struct Destination {
    std::mutex mutex;
    Sink sink;
};

/// Never destroyed: threads may still log while the process exits.
Destination& destination() {
    static auto* const instance = new Destination;
    return *instance;
}

std::string render(const Line& line) {
    std::string mark = line.is_error ? "[!]" : "[*]";
    if (console::has_colours(stderr)) {
        mark = fmt::format("{}{}{}{}", console::BRIGHT, line.is_error ? console::RED : console::CYAN, mark,
                           console::RESET);
    }
    const auto date = line.is_dated ? fmt::format("{:%F %T} ", fmt::localtime(std::time(nullptr))) : "";
    return fmt::format("{}{} {}{}\n", line.start, mark, date, line.message);
}

void write(const Line& line) noexcept {
    try {
        auto& [mutex, sink] = destination();
        const std::scoped_lock lock(mutex);
        if (sink) {
            sink(line);
        } else {
            console::write(stderr, render(line));
        }
    } catch (...) {
        // Callers log from inside their failure handlers; there is nobody left to tell.
    }
}

}  // namespace

void info(std::string_view message, std::string_view start) noexcept {
    write({.message = message, .start = start});
}

void error(std::string_view message) noexcept {
    write({.message = message, .is_error = true});
}

void dated(std::string_view message) noexcept {
    write({.message = message, .is_dated = true});
}

void dated_error(std::string_view message) noexcept {
    write({.message = message, .is_error = true, .is_dated = true});
}

Sink set_sink(Sink sink) {
    const std::scoped_lock lock(destination().mutex);
    return std::exchange(destination().sink, std::move(sink));
}

void end_uncaught_failures_with_a_line() {
    std::set_terminate([] {
        if (const auto failure = std::current_exception()) {
            error(explain(failure));
            std::_Exit(1);
        }
        std::abort();
    });
}

}  // namespace orvex::log
