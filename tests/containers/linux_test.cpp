/*
 * Runs the host setup against a make-believe machine: a scratch folder poses as the system's root,
 * and PATH leads only to scripts that print how they were called. The captured output is therefore
 * the exact list of commands, in order. Installing is imitated by the sudo script, which drops a
 * program into the same folder, so a second setup finds it there. Every script exits with 1, so a
 * setup that succeeds has gone by which programs exist and not by exit statuses.
 */
#include "orvex/containers/linux.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/data/config.hpp"
#include "orvex/system/detail/host.hpp"
#include "orvex/system/system.hpp"

#include "support/support.hpp"

namespace orvex::linux {
namespace {

using testing::ElementsAre;

// The end of each refusal message. Its address is the one that the fixture puts in the
// environment.
constexpr std::string_view PACKAGES =
    "docker-ce, docker-ce-cli, containerd.io, nvidia-container-runtime, libgl1-mesa-glx. "
    "(If you have any problems installing them, please contact us at help@example.org)";

/// A host whose PATH holds nothing but stand-ins. Each prints how it was called, and fails.
struct HostSetup : testing::Test {
    HostSetup() {
        // For apt-key and tee the sudo script first prints the line it was piped and a bar, so a
        // pipeline shows up as "curl ... | sudo ...". Unless OFFLINE is set, it then copies
        // /bin/true under the name of the program being installed. Helpers are called by full
        // path, because PATH doesn't reach them.
        const auto programs = test::scratch() / "bin";
        // What `curl` prints shows as the input of the command that it is piped to.
        add("sudo", fmt::format(R"sh(case $1 in apt-key|tee) read -r input; printf '%s | ' "$input";; esac
echo "sudo $*"
[ -z "$OFFLINE" ] && case $* in
    *install*docker-ce*) /bin/cp /bin/true {0}/docker;;
    *install*nvidia*) /bin/cp /bin/true {0}/nvidia-container-runtime;;
esac)sh",
                                programs.string()));
        for (const std::string name : {"curl", "apt-cache", "newgrp"}) {
            add(name, "echo \"" + name + " $*\"");
        }
        // This codename ends up in the repository line, as in "buster stable".
        add("lsb_release", "echo buster");
        test::set_variable("PATH", programs);
        // The setup gives the system folder to this user. One's own numeric ID works without root
        // and without an entry in the user database.
        test::set_variable("LOGNAME", std::to_string(::getuid()));
        test::set_variable("USER", "ada");
        test::set_variable("ORVEX_DOCKER_REPOSITORY_BASE_URL", "https://engine");
        test::set_variable("ORVEX_NVIDIA_CONTAINER_RUNTIME_REPOSITORY_BASE_URL", "https://gpu");
        test::set_variable("ORVEX_SUPPORT_CONTACT_ADDRESS", "help@example.org");
    }

    // With no script of its own, the program merely exists and fails, which is enough to count as
    // installed.
    static void add(const std::string& name, const std::string& script = "") {
        const test::StandIn program(name, script + "\nexit 1");
    }

    void set_up(std::string_view name, std::string_view version) {
        test::write_file("etc/os-release", fmt::format("NAME={}\nVERSION_ID={}\n", name, version));
        testing::internal::CaptureStdout();
        // Ends the capture even when run_setup() throws. Otherwise the output would be lost, and
        // the next capture would fail because one is still active.
        const ScopeExit keep([&] { console = testing::internal::GetCapturedStdout(); });
        run_setup();
    }

    system::detail::Disguise host{"Linux", test::scratch()};
    test::LogCapture log;
    std::string console;
};

TEST_F(HostSetup, InstallsWhatIsMissing) {
    set_up("Debian", "10");
    EXPECT_EQ(console, R"(sudo apt update -y
sudo apt upgrade -y
sudo apt-get install -y curl apt-transport-https ca-certificates software-properties-common
curl -fsSL https://engine/linux/debian/gpg | sudo apt-key add -
sudo add-apt-repository deb [arch=amd64] https://engine/linux/debian buster stable
sudo apt update -y
apt-cache policy docker-ce
sudo apt install -y docker-ce docker-ce-cli containerd.io
sudo groupadd docker
sudo usermod -aG docker ada
curl -s -L https://gpu/nvidia-container-runtime/gpgkey | sudo apt-key add -
curl -s -L https://gpu/nvidia-container-runtime/debian10/nvidia-container-runtime.list | sudo tee /etc/apt/sources.list.d/nvidia-container-runtime.list
sudo apt-get update -y
sudo apt-get install -y nvidia-container-runtime
sudo systemctl stop docker
sudo systemctl start docker

sudo apt-get install -y libgl1-mesa-glx

newgrp docker
)");

    // The first run has put docker and the runtime into the folder, so only the step that doesn't
    // depend on them is repeated.
    set_up("Ubuntu", "20.04");
    EXPECT_EQ(console, "\nsudo apt-get install -y libgl1-mesa-glx\n\n");
    EXPECT_THAT(log.lines(), ElementsAre("info: done", "info: done"));
}

TEST_F(HostSetup, FailsWhenAProgramIsStillMissing) {
    // Docker counts as present, so the output starts with the runtime's key. OFFLINE keeps the
    // runtime from appearing, and the check comes after the last installation step: the whole list
    // is printed, but no "done" is logged.
    add("docker");
    test::set_variable("OFFLINE", "1");
    EXPECT_THAT([&] { set_up("Ubuntu", "18.04"); },
                test::throws<SetupError>(testing::StartsWith("nvidia-container-runtime could not")));
    EXPECT_THAT(console, testing::StartsWith("curl"));
    EXPECT_THAT(console, testing::EndsWith("libgl1-mesa-glx\n\n"));
    EXPECT_THAT(log.lines(), testing::IsEmpty());
}

TEST_F(HostSetup, LeavesAnUnsupportedHostAlone) {
    const auto versions = [](std::string_view name, std::string_view list) {
        return fmt::format(
            "the official {} supported versions for Orvex are: {}. However, you can try installing the "
            "required packages by yourself: ",
            name, list);
    };
    // Versions are compared whole: Ubuntu "20" is refused although 20.04 is on the list.
    const std::vector<std::array<std::string, 3>> cases{
        {"Fedora", "10",
         "for non Ubuntu/Debian, you will have to install the required packages by yourself before using Orvex: "},
        {"Debian", "11", versions("debian", "9, 10")},
        {"Ubuntu", "20", versions("ubuntu", "16.04, 16.10, 18.04, 18.10, 19.04, 19.10, 20.04, 20.10")},
    };
    for (const auto& [name, version, message] : cases) {
        EXPECT_THAT([&] { set_up(name, version); }, test::throws<AssertionError>(message + std::string(PACKAGES)));
        // The refusal comes before the first command, so nothing on the host has changed.
        EXPECT_EQ(console, "");
    }
}

TEST_F(HostSetup, HandsTheSystemFolderOverFirst) {
    const auto file = test::write_file(config::get_system_folder_path() / "datasets/file", "");
    test::set_variable("LOGNAME", "no one");
    // An unknown user stops the setup before it runs any command.
    EXPECT_THROW(set_up("Debian", "9"), system::LookupError);
    EXPECT_EQ(console, "");

    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give files away";
    }
    test::set_variable("LOGNAME", "daemon");
    set_up("Debian", "9");
    struct stat status {};
    ::stat(file.c_str(), &status);
    // 1 is the user ID of daemon. The file lies two levels down, so the whole tree changes hands
    // and not just the top folder.
    EXPECT_EQ(status.st_uid, 1);
}

}  // namespace
}  // namespace orvex::linux
