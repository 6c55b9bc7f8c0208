#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/support.hpp"

namespace orvex::test {

struct Finished {
    /// The exit status, or 128 plus the signal that ended the program.
    int status = 0;
    std::string out;
    std::string err;
};

/// A program that runs beside the test. It is killed, with its own children, when this object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& command, const std::string& input = "");
    ~Child();

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;

    /// What it has written so far.
    std::string out() const;
    std::string err() const;

    /// Waits for the first line of its output, such as the port that a server was given. Throws if none comes.
    std::string first_line() const;

    /// Waits for its end while this thread's loop runs. Throws if it hangs, which is to say runs past `patience`.
    Finished wait(Seconds patience = PATIENCE);

private:
    std::filesystem::path folder_;
    pid_t pid_ = 0;
};

/// Runs a program to its end.
Finished run(const std::vector<std::string>& command, const std::string& input = "");

/// `command` as it would run for a user whom the modes of files bind: root gives up the capabilities that let it read
/// and write whatever it likes.
std::vector<std::string> bound_by_modes(std::vector<std::string> command);

/// Runs Python `code` with `arguments` and returns its output. Throws its error output when it fails.
std::string run_python(const std::string& code, const std::vector<std::string>& arguments = {});

}  // namespace orvex::test
