#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvex/base/log.hpp"
#include "orvex/loop/loop.hpp"

/// What all tests share. Each test runs in a sandbox: a fresh scratch folder that holds ORVEX_HOME and the front of
/// PATH. When it ends, its tasks are cancelled, and the environment and the clock's speed are put back.
namespace orvex::test {

/// Real time after which a wait counts as a hang.
inline constexpr Seconds PATIENCE{60};

/// The test's own folder.
const std::filesystem::path& scratch();

/// A file of the source tree, a built program, and the Python that has the test peers.
std::filesystem::path source_file(const std::filesystem::path& relative);
std::string program(const std::string& name);
std::string python();

/// The Python of the virtual environment with the pinned PyPI packages that tests compare against, or nothing when
/// `scripts/python-env` has not made it (as where PyPI is out of reach); `reason` then says so, for a skip.
std::optional<std::string> python_with_pypi_packages(std::string& reason);

/// Sets, or with nothing unsets, an environment variable until the test ends.
void set_variable(const std::string& name, const std::optional<std::string>& value);

/// Writes a file and the folders on the way to it; a relative path is taken from the scratch folder.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes);

/// The sorted relative paths of all files below `folder`.
std::vector<std::string> list_files(const std::filesystem::path& folder);

/// The contents of all files below `folder`, by relative path.
std::map<std::string, std::string> read_files(const std::filesystem::path& folder);

/// Runs this thread's loop until `condition` holds. False when it still doesn't after `patience`.
[[nodiscard]] bool eventually(const std::function<bool()>& condition, Seconds patience = PATIENCE);

/// Matches a callable that throws `E` with a matching message.
template <typename E>
auto throws(const testing::Matcher<const std::string&>& message = testing::_) {
    return testing::ThrowsMessage<E>(message);
}

/// A program on PATH that records how it was called and then runs the shell text `script`.
class StandIn {
public:
    explicit StandIn(const std::string& name, const std::string& script = "");

    /// The arguments of each call so far.
    std::vector<std::vector<std::string>> calls() const;

private:
    std::filesystem::path record_;
};

/// Collects the log while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    /// Each line as the operation's name, ": " and the message, such as "dated_error: machine connection error.".
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    log::Sink previous_;
};

/// Opens and closes the sandboxes.
std::unique_ptr<testing::TestEventListener> make_sandbox_listener();

}  // namespace orvex::test
