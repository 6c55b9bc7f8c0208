#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "orvex/base/console.hpp"
#include "orvex/base/file_descriptor.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/io/operations.hpp"

namespace orvex::operations {
namespace {

/// Holds back SIGINT and SIGTERM from the calling thread while it lives, so that a signal that comes between a prompt
/// and the wait for its answer is not lost: the wait takes it.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        ::sigemptyset(&held);
        ::sigaddset(&held, SIGINT);
        ::sigaddset(&held, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    /// Waits until `input` can be read, with the signals let through.
    void wait_readable(int input) const {
        pollfd watched{.fd = input, .events = POLLIN};
        // Unlike read, ppoll is never restarted after a signal.
        if (::ppoll(&watched, 1, nullptr, &before_) < 0 && errno == EINTR) {
            throw KeyboardInterrupt{};
        }
    }

private:
    sigset_t before_{};
};

/// Reads byte by byte, so that what follows the line is left for the next reader.
std::string read_line(const HeldSignals& signals, int input) {
    std::string line;
    while (true) {
        signals.wait_readable(input);
        char byte = 0;
        const auto count = ::read(input, &byte, 1);
        if (count < 0) {
            throw_errno("console");
        }
        if (count == 0 && line.empty()) {
            throw Error("the input ended before an answer was given");
        }
        if (count == 0 || byte == '\n') {
            return line;
        }
        line += byte;
    }
}

/// "[*] label: ", in colour where the user sees colours. The answer is typed in colour too, so the colour is reset
/// once it has been read.
struct Prompt {
    std::string text;
    std::string after;
};

Prompt prompt_for(std::string_view label, bool in_colour) {
    if (!in_colour) {
        return {.text = fmt::format("[*] {}: ", label)};
    }
    return {.text = fmt::format("{0}{1}[*]{2} {3}: {0}{1}", console::BRIGHT, console::CYAN, console::RESET, label),
            .after = std::string(console::RESET)};
}

bool is_terminal(int descriptor) {
    return ::isatty(descriptor) == 1;
}

std::string read_hidden_line(std::string_view label) {
    // Without a controlling terminal, the standard streams are all there is.
    const FileDescriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int input = terminal ? terminal.get() : STDIN_FILENO;
    const int output = terminal ? terminal.get() : STDERR_FILENO;
    const auto prompt = prompt_for(label, is_terminal(input) && is_terminal(output) && console::colours_wanted());

    termios original{};
    const bool echoes = ::tcgetattr(input, &original) == 0;
    if (echoes) {
        termios silent = original;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (::tcsetattr(input, TCSAFLUSH, &silent) != 0) {
            throw_errno("console");
        }
    }
    const ScopeExit restore([&] {
        if (echoes) {
            ::tcsetattr(input, TCSAFLUSH, &original);
        }
        ::dprintf(output, "%s\n", prompt.after.c_str());  // The typed line end was not shown.
    });
    const HeldSignals signals;
    ::dprintf(output, "%s", prompt.text.c_str());
    return read_line(signals, input);
}

}  // namespace

std::optional<std::string> get_console_input(std::string_view label, std::string_view type_) {
    if (type_ == "text") {
        const bool typed = is_terminal(STDIN_FILENO);
        const auto prompt = prompt_for(label, console::has_colours(stdout) && typed);
        // Only a line typed on a terminal shows its end. Without one, what comes next would go on the prompt's line,
        // an error or, after a Ctrl-C, the shell's prompt.
        bool line_shown = false;
        const ScopeExit reset([&] { console::write(stdout, prompt.after + (line_shown ? "" : "\n")); });
        const HeldSignals signals;
        console::write(stdout, prompt.text);
        auto answer = read_line(signals, STDIN_FILENO);
        line_shown = typed;
        return answer;
    }
    if (type_ == "password") {
        return read_hidden_line(label);
    }
    return std::nullopt;
}

}  // namespace orvex::operations
