#include "orvex/system/process.hpp"

#include <array>
#include <csignal>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/wait.h>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/base/text.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/loop/loop.hpp"

namespace orvex::process {
namespace {

using Clock = std::chrono::steady_clock;

/// A descriptor for a process needs Linux 5.3, which the older supported distributions lack, so its end is polled.
constexpr Seconds EXIT_POLL_INTERVAL{0.01};

/// How long a program that was asked to end may take before it is killed.
constexpr Seconds GRACE{2};

/// A process group would be simpler, but it would cut the program off from the terminal and its password prompts.
void signal_tree(pid_t root, int number) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", tree[i]));
        for (pid_t child = 0; children >> child;) {
            tree.push_back(child);
        }
        ::kill(tree[i], number);
    }
}

/// A running program, which does not outlive this object.
class Child {
public:
    Child(const Command& command, int out, int err) {
        std::vector<char*> arguments;
        for (const auto& word : command) {
            if (word.find('\0') != std::string::npos) {
                throw std::system_error(EINVAL, std::generic_category(), "a command can't hold a NUL");
            }
            arguments.push_back(const_cast<char*>(word.c_str()));
        }
        arguments.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        const ScopeExit free_actions([&] { ::posix_spawn_file_actions_destroy(&actions); });
        ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

        // Our programs ignore SIGPIPE. That would be inherited, and shell pipelines rely on it.
        sigset_t defaults;
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        const ScopeExit free_attributes([&] { ::posix_spawnattr_destroy(&attributes); });
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

        const auto& program = command.at(0);
        if (const int error =
                ::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, arguments.data(), environ)) {
            throw std::system_error(error, std::generic_category(), program);
        }
    }

    ~Child() {
        for (const int number : {SIGTERM, SIGKILL}) {
            if (reap()) {
                return;
            }
            signal_tree(pid_, number);
            for (const auto asked = Clock::now(); !reap() && Clock::now() - asked < GRACE;) {
                std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
            }
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// Nothing while it runs.
    std::optional<int> status() {
        if (reap() && !status_) {
            throw std::system_error(ECHILD, std::generic_category(), "the program's exit status was lost");
        }
        return status_;
    }

private:
    bool reap() noexcept {
        if (!ended_) {
            int raw = 0;
            const pid_t reaped = ::waitpid(pid_, &raw, WNOHANG);
            ended_ = reaped != 0;
            if (reaped == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            }
        }
        return ended_;
    }

    pid_t pid_ = 0;
    bool ended_ = false;
    std::optional<int> status_;
};

/// A program whose two outputs are read together, so that it never stalls on one while we wait for the other.
class CapturedChild {
public:
    explicit CapturedChild(const Command& command) : child_(command, open(out_).get(), open(err_).get()) {}

    /// Readable when `read` has something to do.
    int descriptor() const { return ready_.get(); }

    bool has_output() const { return out_.pipe || err_.pipe; }

    /// Takes what has arrived, without waiting.
    void read() {
        read(out_);
        read(err_);
    }

    /// Nothing until the program has ended.
    std::optional<Captured> take_result() {
        const auto status = child_.status();
        return status ? std::optional(Captured{std::move(out_.bytes), std::move(err_.bytes), *status}) : std::nullopt;
    }

private:
    struct Stream {
        FileDescriptor pipe;
        std::string bytes;
    };

    /// Returns the end that the program writes to.
    FileDescriptor open(Stream& stream) {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            throw_errno("pipe");
        }
        stream.pipe = FileDescriptor(ends[0]);
        FileDescriptor writing_end(ends[1]);
        epoll_event event{.events = EPOLLIN};
        if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 ||
            ::epoll_ctl(ready_.get(), EPOLL_CTL_ADD, ends[0], &event) != 0) {
            throw_errno("pipe");
        }
        return writing_end;
    }

    void read(Stream& stream) {
        if (!stream.pipe) {
            return;
        }
        std::array<char, 65536> buffer{};
        const auto count = ::read(stream.pipe.get(), buffer.data(), buffer.size());
        if (count > 0) {
            stream.bytes.append(buffer.data(), count);
        } else if (count == 0) {
            ::epoll_ctl(ready_.get(), EPOLL_CTL_DEL, stream.pipe.get(), nullptr);
            stream.pipe = {};
        } else if (errno != EAGAIN && errno != EINTR) {
            throw_errno("read");
        }
    }

    FileDescriptor ready_ = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    Stream out_;
    Stream err_;
    Child child_;
};

}  // namespace

std::string quote(std::string_view word) {
    return "'" + text::replace_all(word, "'", R"('\'')") + "'";
}

std::string command_line(const Command& words) {
    std::string line;
    for (const auto& word : words) {
        line += (line.empty() ? "" : " ") + quote(word);
    }
    return line;
}

Command shell(std::string text) {
    return {"/bin/sh", "-c", std::move(text)};
}

int run(const Command& command, Output output) {
    const auto null = output == Output::DISCARDED
                          ? FileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null")
                          : FileDescriptor();
    Child child(command, null ? null.get() : STDOUT_FILENO, null ? null.get() : STDERR_FILENO);
    while (true) {
        interrupt::wait_readable(-1, EXIT_POLL_INTERVAL);
        if (const auto status = child.status()) {
            interrupt::check();  // The terminal sends its interrupt to both of us, and the program may be quicker.
            return *status;
        }
    }
}

Captured capture(const Command& command, Seconds limit) {
    CapturedChild child(command);
    for (const auto start = Clock::now(); Clock::now() - start < limit;) {
        if (child.has_output()) {
            interrupt::wait_readable(child.descriptor(), limit - (Clock::now() - start));
            child.read();
        } else if (auto result = child.take_result()) {
            return std::move(*result);
        } else {
            interrupt::wait_readable(-1, EXIT_POLL_INTERVAL);
        }
    }
    throw TimeoutError(fmt::format("{} did not end within {} seconds", command.front(), limit.count()));
}

Task<Captured> capture_async(Command command) {
    CapturedChild child(command);
    while (child.has_output()) {
        co_await loop::readable(child.descriptor());
        child.read();
    }
    while (true) {
        if (auto result = child.take_result()) {
            co_return std::move(*result);
        }
        co_await loop::sleep(EXIT_POLL_INTERVAL);
    }
}

}  // namespace orvex::process
