#include "orvex/base/json.hpp"
#include "orvex/data/config.hpp"

#include "support/docker.hpp"

namespace orvex {
namespace {

using testing::FieldsAre;
using testing::HasSubstr;

test::Finished command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), test::program("orvex"));
    return test::run(arguments);
}

TEST(SystemCommand, PrintsOneRecord) {
    EXPECT_EQ(json::parse(command({"system", "specifications"}).out)["os"], "linux");
    EXPECT_EQ(json::parse(command({"system", "information"}).out)["OS"], "Linux");
}

TEST(SetupCommand, CreatesTheSystemFolderAndReportsAFailedInstallation) {
    const test::StandIn sudo("sudo");
    const test::StandIn curl("curl");
    const test::StandIn docker("docker");
    test::set_variable("PATH", test::scratch() / "bin");
    test::set_variable("ORVEX_DISABLE_ASSERTIONS", "1");  // Whatever distribution this is.

    EXPECT_THAT(command({"setup"}), FieldsAre(1, "\n\n", HasSubstr("nvidia-container-runtime")));
    EXPECT_TRUE(config::system_folder_exists());

    // With this program on PATH, the same command that has just failed succeeds.
    const test::StandIn runtime("nvidia-container-runtime");
    EXPECT_THAT(command({"setup"}), FieldsAre(0, "\n\n", HasSubstr("done")));
}

using ContainersCommand = test::DockerTest;

TEST_F(ContainersCommand, ListsAndKills) {
    import_image("orvex/boxes", {"/bin/sleep"}, {R"(CMD ["/bin/sleep", "600"])"});
    // A container's first process doesn't die of a TERM that it has no handler for, and sleep has
    // none, so the stop signal is KILL. The list shows IDs cut to 12 characters.
    const auto kept = docker({"run", "--detach", "--stop-signal=KILL", "orvex/boxes"}).substr(0, 12);
    const auto killed = docker({"run", "--detach", "--stop-signal=KILL", "orvex/boxes"});

    // Exactly one of an ID and --all is needed: none and both are usage errors.
    EXPECT_EQ(command({"containers", "kill"}).status, 2);
    EXPECT_EQ(command({"containers", "kill", killed, "--all"}).status, 2);
    EXPECT_EQ(command({"containers", "kill", killed}).status, 0);
    EXPECT_THAT(command({"containers", "kill", killed}), FieldsAre(1, "", HasSubstr("no algorithm with ID")));
    EXPECT_EQ(json::dump(json::parse(command({"containers", "list"}).out)),
              R"([{"id": ")" + kept + R"(", "name": "boxes"}])");

    EXPECT_EQ(command({"containers", "kill", "--all"}).status, 0);
    EXPECT_EQ(command({"containers", "list"}).out, "[]\n");
}

}  // namespace
}  // namespace orvex
