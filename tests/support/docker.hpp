#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/network.hpp"
#include "support/support.hpp"

namespace orvex::test {

/// A fixture with a real Docker Engine of its own, which DOCKER_HOST names. The engine has its own processes, mounts
/// and network. The test's thread joins that network, along with the threads and programs that it starts, and so
/// reaches nothing else. Where namespaces are not to be had, the test is skipped.
class DockerTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Runs the `docker` program and returns its trimmed output. Throws its error output when it fails.
    static std::string docker(std::vector<std::string> arguments);

    /// Makes an image of this machine's `files` and folders, each at its own path, and of the libraries that they
    /// link. `instructions` are lines of a Dockerfile.
    static void import_image(const std::string& name, const std::vector<std::string>& files,
                             const std::vector<std::string>& instructions);

private:
    std::optional<PrivateNetwork> network_;
    std::optional<Child> engine_;
};

}  // namespace orvex::test
