/*
 * Starts programs beside a test and collects their output. Standard input, output and error are
 * files in a numbered folder below the scratch folder, not pipes, so a program never stalls on a
 * full pipe and its output can be read again from the start. Waiting polls through `eventually`,
 * which keeps this thread's loop running meanwhile.
 */
#include "support/child.hpp"

#include <atomic>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvex/io/files.hpp"

#include "support/support.hpp"

namespace orvex::test {

Child::Child(const std::vector<std::string>& command, const std::string& input) {
    static std::atomic<int> count = 0;
    folder_ = scratch() / "children" / std::to_string(++count);
    const files::File in(write_file(folder_ / "in", input), O_RDONLY);
    const files::File out(folder_ / "out", O_WRONLY | O_CREAT | O_APPEND);
    const files::File err(folder_ / "err", O_WRONLY | O_CREAT | O_APPEND);

    // The array is built before the fork, since in a process with several threads the child should
    // not allocate memory. It points into `command`, which outlives the call to execvp.
    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (const auto& word : command) {
        arguments.push_back(const_cast<char*>(word.c_str()));
    }
    arguments.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw_errno("fork");
    }
    // The new session gives the child a process group, through which the destructor reaches its
    // descendants. Ignored signals would stay ignored across exec, hence the resets. execvp
    // returns only on failure; _exit then skips the parent's exit handlers and buffered output.
    if (pid_ == 0) {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // Nothing is left behind by a test that crashes.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in.descriptor(), STDIN_FILENO);
        ::dup2(out.descriptor(), STDOUT_FILENO);
        ::dup2(err.descriptor(), STDERR_FILENO);
        // As from a shell: what the test runner left open would count against the child's limit on open files.
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
}

Child::~Child() {
    // Zero means that `wait` has reaped the program. Its number may by then belong to another
    // process, and kill with 0 would hit the test's own group.
    if (pid_ != 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // It may not have its own group yet.
        ::waitpid(pid_, nullptr, 0);
    }
}

void Child::signal(int number) const {
    if (pid_ != 0) {
        ::kill(pid_, number);
    }
}

std::string Child::out() const {
    return files::read(folder_ / "out");
}

std::string Child::err() const {
    return files::read(folder_ / "err");
}

std::string Child::first_line() const {
    if (!eventually([this] { return out().find('\n') != std::string::npos; })) {
        throw Error("the program printed no line:\n" + err());
    }
    const auto lines = out();
    return lines.substr(0, lines.find('\n'));
}

Finished Child::wait(Seconds patience) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the program runs. After a timeout pid_ stays set, so
    // the destructor still kills the program.
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, patience)) {
        throw Error("the program did not end:\n" + err());
    }
    pid_ = 0;
    // A program ended by SIGKILL, signal 9, reports 137.
    return {.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), .out = out(), .err = err()};
}

Finished run(const std::vector<std::string>& command, const std::string& input) {
    return Child(command, input).wait();
}

std::vector<std::string> bound_by_modes(std::vector<std::string> command) {
    if (::geteuid() == 0) {
        command.insert(command.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
    }
    return command;
}

std::string run_python(const std::string& code, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{python(), "-c", code};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto finished = run(command);
    if (finished.status != 0) {
        throw Error("Python failed:\n" + finished.err);
    }
    return finished.out;
}

}  // namespace orvex::test
