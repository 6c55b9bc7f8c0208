#pragma once

#include <cstdio>
#include <string_view>

namespace orvex::console {

inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view BRIGHT = "\x1b[1m";
inline constexpr std::string_view RED = "\x1b[31m";
inline constexpr std::string_view CYAN = "\x1b[36m";

bool is_terminal(std::FILE* stream);

/// False when the user has set NO_COLOR.
bool colours_wanted();

/// True when `stream` is a terminal and the user has not set NO_COLOR.
bool has_colours(std::FILE* stream);

/// Writes `text` whole and flushes. A console that has gone away is no reason to fail, so this never does.
void write(std::FILE* stream, std::string_view text) noexcept;

/// Writes one line, by default an empty one, to standard output.
void print_line(std::string_view line = {});

/// Writes an empty line to standard output where it is a terminal, to set progress bars apart: a pipe or a file gets
/// the results alone.
void print_space();

}  // namespace orvex::console
