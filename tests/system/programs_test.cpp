#include <csignal>
#include <fstream>

#include <fmt/core.h>

#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/system/detail/host.hpp"
#include "orvex/system/process.hpp"
#include "orvex/system/system.hpp"

#include "support/support.hpp"

namespace orvex::system {
namespace {

using Calls = std::vector<std::vector<std::string>>;

const std::string AWKWARD = R"sh(a b's "$(exit)" `x`; \ *)sh";

std::string scratch_word(const std::string& name) {
    return process::quote((test::scratch() / name).string());
}

TEST(Shell, ReturnsAStatusAndDiscardsTheOutput) {
    testing::internal::CaptureStdout();
    EXPECT_THAT(run_command("echo loud; exit 3"), testing::FieldsAre("echo loud; exit 3", 3));
    EXPECT_EQ(run_command("kill -PIPE $$").status, -SIGPIPE);
    run_commands({"echo one", "false", "echo two"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\ntwo\n");
}

TEST(Shell, FindsOnlyExecutableFiles) {
    const test::StandIn tool("tool");
    test::write_file("bin/plain", "");
    test::write_file("bin/folder/file", "");
    EXPECT_TRUE(program_exists("tool"));
    EXPECT_TRUE(program_exists(test::scratch() / "bin/tool"));
    for (const auto* name : {"plain", "folder", "./tool", "absent", ""}) {
        EXPECT_FALSE(program_exists(name)) << name;
    }
}

TEST(Shell, RunsAndHidesInTheWayOfEachSystem) {
    const std::string file = test::scratch() / "bin/my installer";
    const std::map<std::string, std::map<std::string, Calls>> expected{
        {"Linux", {{"my installer", {{}}}, {"sudo", {{file}}}}},
        {"Windows", {{"my installer", {{}, {}}}, {"attrib", {{"+H", AWKWARD}}}}},
        {"Darwin", {{"open", {{file}}}, {"sudo", {{"open", file}}}, {"chflags", {{"hidden", AWKWARD}}}}},
        {"Plan 9", {}},
    };
    for (auto [os, calls] : expected) {
        std::map<std::string, test::StandIn> programs;
        for (const auto* name : {"my installer", "sudo", "open", "attrib", "chflags"}) {
            programs.emplace(name, test::StandIn(name, "exit 1"));
        }
        const detail::Disguise disguise(os);
        run_executable_file(file);
        run_executable_file(file, true);
        hide_folder(AWKWARD);
        for (const auto& [name, program] : programs) {
            EXPECT_EQ(program.calls(), calls[name]) << name << " on " << os;
        }
    }
}

TEST(Shell, DeletesTheCloudMachineOnlyWhenItIsFullyNamed) {
    const test::StandIn gcloud("gcloud");
    test::set_variable("GCLOUD_VM_ZONE", std::nullopt);
    EXPECT_THAT(delete_gcloud_vm, test::throws<KeyError>(testing::HasSubstr("GCLOUD_VM_NAME")));
    test::set_variable("GCLOUD_VM_NAME", AWKWARD);
    EXPECT_THAT(delete_gcloud_vm, test::throws<KeyError>(testing::HasSubstr("GCLOUD_VM_ZONE")));
    test::set_variable("GCLOUD_VM_ZONE", AWKWARD);
    delete_gcloud_vm();
    EXPECT_EQ(gcloud.calls(), (Calls{{"--quiet", "compute", "instances", "delete", AWKWARD, "--zone=" + AWKWARD}}));
}

TEST(Process, CapturesMoreThanAPipeHoldsFromBothOutputs) {
    const auto command = process::shell("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; exit 4");
    const auto expected = testing::FieldsAre(testing::SizeIs(200000), testing::SizeIs(300000), 4);
    EXPECT_THAT(process::capture(command, test::PATIENCE), expected);
    EXPECT_THAT(loop::run_until_complete(process::capture_async(command)), expected);
    EXPECT_THROW(process::run({"no such program"}), std::system_error);
}

TEST(Process, AnAbandonedWaitEndsTheProgramsChildrenToo) {
    const auto pid_file = test::scratch() / "pid";
    const auto command =
        process::shell(fmt::format("sleep 600 & echo $! >{0}.new; mv {0}.new {0}; wait", scratch_word("pid")));
    const auto task = loop::create_task([&]() -> Task<> { co_await process::capture_async(command); });
    ASSERT_TRUE(test::eventually([&] { return exists(pid_file); }));
    const auto arguments = fmt::format("/proc/{}/cmdline", std::stoi(files::read(pid_file)));

    task.cancel();
    EXPECT_TRUE(test::eventually([&] { return task.done() && std::ifstream(arguments).peek() == EOF; }));

    EXPECT_THROW(process::capture({"sleep", "600"}, Seconds(0.05)), TimeoutError);
    interrupt::request();
    EXPECT_THROW(run_commands({"sleep 600", "touch " + scratch_word("next")}), KeyboardInterrupt);
    EXPECT_FALSE(exists(test::scratch() / "next"));
}

}  // namespace
}  // namespace orvex::system
