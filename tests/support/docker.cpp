/*
 * Gives a test a Docker Engine in namespaces of its own and builds images from files of this
 * machine. SetUp enters the private network before it starts the engine, because a child inherits
 * the network of the thread that forks it. TearDown goes the other way: it ends the engine, then
 * leaves the network.
 */
#include "support/docker.hpp"

#include <csignal>

#include "orvex/base/text.hpp"

namespace orvex::test {
namespace {

// The engine is the first process of its namespace, so however it ends, its containers end with it. It picks its
// own storage driver, and falls back on plain copies where the kernel has no overlay.
constexpr auto START_ENGINE = R"(
PATH=$PATH:/usr/sbin:/sbin
for folder in /run /etc/docker /opt; do [ ! -d $folder ] || mount -t tmpfs tmpfs $folder; done
exec dockerd --data-root "$1/data" --host "unix://$1/socket" --pidfile /run/docker.pid --log-level warn \
    --iptables=false --ip-masq=false --shutdown-timeout 0)";

// ldd names the libraries, and grep keeps the paths that stand before a load address. `|| true` is
// needed because grep fails when it finds none, which would end the script under -e and pipefail.
// Links keep their own names in the archive, but tar stores the contents they lead to.
constexpr auto PACK_IMAGE = R"(
set -o pipefail
archive=$1; shift
libraries() { find -L "$@" -type f \( -executable -o -name '*.so' \) -exec ldd {} + 2>/dev/null | grep -oP '/\S+(?= \(0x)'; }
{ printf '%s\n' "$@"; libraries "$@" || true; } | xargs -d '\n' realpath --no-symlinks | sort -u |
    tar --create --dereference --file "$archive" --files-from -)";

std::string output_of(const std::vector<std::string>& command) {
    const auto finished = run(command);
    if (finished.status != 0) {
        throw Error(command.front() + " failed:\n" + finished.err);
    }
    return std::string(text::trim(finished.out));
}

}  // namespace

void DockerTest::SetUp() {
    // A skip here also skips the test's body, but TearDown still runs and finds engine_ empty.
    if (!network_.emplace().entered()) {
        GTEST_SKIP() << "a container engine needs namespaces of its own, which only root may make";
    }

    const auto folder = scratch() / "engine";
    std::filesystem::create_directory(folder);
    set_variable("DOCKER_HOST", "unix://" + (folder / "socket").string());
    set_variable("DOCKER_CONFIG", folder / "configuration");
    // The second "sh" becomes $0 of the script, so the folder arrives as $1.
    engine_.emplace(std::vector<std::string>{"unshare", "--mount", "--ipc", "--pid", "--mount-proc", "--kill-child",
                                             "sh", "-ec", START_ENGINE, "sh", folder});
    // The socket file alone doesn't prove that the engine answers, so `docker ps` must succeed
    // too.
    ASSERT_TRUE(eventually([&] {
        return exists(folder / "socket") && run({"docker", "ps"}).status == 0;
    })) << engine_->err();
}

void DockerTest::TearDown() {
    // The signal goes to the whole process group that Child created, and so to dockerd as well as
    // to unshare.
    if (engine_) {
        ::kill(-engine_->pid(), SIGTERM);  // An orderly end also removes the containers' control groups.
        engine_->wait();
    }
    network_.reset();
}

std::string DockerTest::docker(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "docker");
    return output_of(arguments);
}

void DockerTest::import_image(const std::string& name, const std::vector<std::string>& files,
                              const std::vector<std::string>& instructions) {
    const auto archive = scratch() / "engine/image.tar";
    std::vector<std::string> pack{"bash", "-ec", PACK_IMAGE, "bash", archive};
    pack.insert(pack.end(), files.begin(), files.end());
    output_of(pack);

    std::vector<std::string> arguments{"import", archive, name};
    for (const auto& instruction : instructions) {
        arguments.push_back("--change=" + instruction);
    }
    docker(arguments);
    remove(archive);
}

}  // namespace orvex::test
