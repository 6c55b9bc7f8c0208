/*
 * Writes text to the console, and tells whether a stream is a terminal and may have colours.
 */
#include "orvex/base/console.hpp"

#include <string>

#include <unistd.h>

#include "orvex/base/settings.hpp"

namespace orvex::console {

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

bool colours_wanted() {
    // An empty NO_COLOR counts as unset.
    return settings::variable("NO_COLOR").value_or("").empty();
}

bool has_colours(std::FILE* stream) {
    return is_terminal(stream) && colours_wanted();
}

void write(std::FILE* stream, std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void print_line(std::string_view line) {
    // The newline is joined on first, so that line and newline go out in one fwrite and another
    // thread's output can't come between them.
    write(stdout, std::string(line) + '\n');
}

void print_space() {
    if (is_terminal(stdout)) {
        print_line();
    }
}

}  // namespace orvex::console
