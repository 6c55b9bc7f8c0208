#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvex/loop/clock.hpp"
#include "orvex/loop/task.hpp"

/// Other programs. They inherit the environment and standard input. When a wait for one ends early, by an interrupt,
/// a cancellation or a time limit, the program and its descendants are ended too. A program that can't be started is
/// a `std::system_error`.
namespace orvex::process {

/// A program, looked up on PATH, and its arguments.
using Command = std::vector<std::string>;

/// `word` as shell text that the shell passes on as one argument, whatever it holds.
std::string quote(std::string_view word);

/// The quoted words with one blank between them.
std::string command_line(const Command& words);

/// The command that hands `text` to the system shell.
Command shell(std::string text);

enum class Output { CONSOLE, DISCARDED };

/// Blocks until the program has ended. Returns its exit status, or the negated number of the signal that ended it.
int run(const Command& command, Output output = Output::CONSOLE);

struct Captured {
    std::string out;
    std::string err;
    /// As `run` returns it.
    int status = 0;
};

/// Blocks until the program has ended. Throws TimeoutError once `limit` has passed in real time.
Captured capture(const Command& command, Seconds limit);

/// Waits for the program's end, however long it takes, without holding up the loop.
Task<Captured> capture_async(Command command);

}  // namespace orvex::process
