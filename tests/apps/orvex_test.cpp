#include <csignal>

#include "orvex/base/text.hpp"

#include "local_platform/local_platform.hpp"
#include "support/child.hpp"
#include "support/network.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

/// Ends with `status`, prints no result, and says `message` in one report.
MATCHER_P2(Refused, status, message, "") {
    *result_listener << "status " << arg.status << ", output " << arg.out << ", errors " << arg.err;
    return arg.status == status && arg.out.empty() && arg.err.find(message) != std::string::npos &&
           arg.err.find("[!]", 1) == std::string::npos;
}

class CommandLine : public testing::Test {
protected:
    CommandLine() {
        test::set_variable("ORVEX_API_BASE_URL", platform.url());
        test::set_variable("ORVEX_PUBLIC_IP_CHECK_URL", platform.url() + "/ip/");
    }

    static test::Finished run(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), test::program("orvex"));
        return test::run(words, input);
    }

    /// The output of a command that must succeed.
    static std::string output_of(const std::vector<std::string>& words, const std::string& input = "") {
        const auto finished = run(words, input);
        EXPECT_EQ(finished.status, 0) << finished.err;
        return finished.out;
    }

    static void enter_project(const std::string& token) {
        output_of({"login", "--username", "demo", "--token-stdin"}, token + "\n");
        output_of({"project", "set", "p1"});
    }

    local_platform::LocalPlatform platform;
};

TEST_F(CommandLine, ANewUserRegistersAMachineAndLeavesAgain) {
    for (const std::string piped : {"--password-stdin", "--token-stdin"}) {
        EXPECT_THAT(run({"login", piped}, platform.password() + "\n"), Refused(2, piped + " needs --username"));
    }
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "Usage: orvex login"));
    EXPECT_THAT(run({"project", "set", "p1"}), Refused(1, "Usage: orvex login"));

    const std::vector<std::string> login{"login", "--username", "demo", "--password-stdin"};
    EXPECT_THAT(run(login, "wrong\n"), Refused(1, "password"));
    EXPECT_EQ(output_of(login, platform.password()), "");
    EXPECT_THAT(run(login, platform.password()), Refused(1, "Usage: orvex logout"));
    EXPECT_TRUE(json::parse(output_of({"profile"})).contains("plan_name"));

    EXPECT_THAT(run({"machine", "register"}), Refused(1, "Usage: orvex project set"));
    output_of({"project", "set", "p1"});
    const std::string uuid(text::trim(output_of({"machine", "register"})));
    const auto registration = platform.requests("/projects/p1/machines/register/").at(0);
    EXPECT_EQ(registration.data["specifications"]["public_ip"], "127.0.0.1");
    EXPECT_EQ(json::parse(output_of({"machine", "list"})).at(0)["uuid"], uuid);
    EXPECT_EQ(json::parse(output_of({"machine", "show", uuid}))["uuid"], uuid);

    output_of({"machine", "unregister", uuid});
    EXPECT_EQ(output_of({"machine", "list"}), "[]\n");
    EXPECT_THAT(run({"machine", "show", uuid}), Refused(1, ""));

    output_of({"logout"});
    EXPECT_THAT(run({"profile"}), Refused(1, "Usage: orvex login"));
}

TEST_F(CommandLine, WithoutThePlatformsAddressesTheMachineLearnsItsAddressFromTheLocalPlatform) {
    const test::PrivateNetwork network;
    if (!network.entered()) {
        GTEST_SKIP() << "the local platform's own port needs a network of its own, which only root may make";
    }
    test::set_variable("ORVEX_API_BASE_URL", std::nullopt);
    test::set_variable("ORVEX_PUBLIC_IP_CHECK_URL", std::nullopt);
    const local_platform::LocalPlatform local({.port = 8700});
    const local_platform::LocalPlatform echo;
    enter_project(local.token());
    const auto public_ip_of_registration = [&] {
        output_of({"machine", "register"});
        return local.requests("/register/").back().data["specifications"]["public_ip"];
    };

    EXPECT_EQ(public_ip_of_registration(), "127.0.0.1");
    EXPECT_EQ(local.requests("/ip/").size(), 1);

    test::set_variable("ORVEX_PUBLIC_IP_CHECK_URL", echo.url() + "/ip/");
    EXPECT_EQ(public_ip_of_registration(), "127.0.0.1");
    EXPECT_EQ(echo.requests("/ip/").size(), 1);

    // Nothing outside answers in here, so the echo service of a platform that is named is out of reach.
    test::set_variable("ORVEX_PUBLIC_IP_CHECK_URL", std::nullopt);
    test::set_variable("ORVEX_API_BASE_URL", local.url());
    test::set_variable("ORVEX_WS_API_BASE_URL", local.ws_url());
    EXPECT_EQ(public_ip_of_registration(), nullptr);
    EXPECT_EQ(local.requests("/ip/").size(), 1);
}

TEST_F(CommandLine, ATerminalPromptsForTheCredentialsAndHidesThePassword) {
    const auto converse = [](const std::string& keys) {
        return test::run_python(R"(
import os, pty, sys, termios
pid, terminal = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "login"])
screen = b""
for prompt, answer in (b"username", "demo\n"), (b"password", sys.argv[2]), (b"[!]", ""), (b"never shown", ""):
    try:
        while prompt not in screen:
            screen += os.read(terminal, 1024)
    except OSError:
        break
    os.write(terminal, answer.encode())
echoes = bool(termios.tcgetattr(terminal)[3] & termios.ECHO)
print(screen.decode(), "status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), "echoes", echoes)
)",
                                {test::program("orvex"), keys});
    };
    EXPECT_THAT(converse("\x03"), HasSubstr("status 1 echoes True"));
    EXPECT_THAT(
        converse(platform.password() + "\n"),
        AllOf(HasSubstr("logged in as demo"), HasSubstr("status 0 echoes True"), Not(HasSubstr(platform.password()))));
    output_of({"profile"});
}

TEST_F(CommandLine, ABadReplyIsOneMessageAndAFailure) {
    enter_project("stale");
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "token"));
    output_of({"logout"});

    platform.inject({.path = "/login/", .status = 200, .body = "<html>"});
    EXPECT_THAT(run({"login", "--username", "demo", "--password-stdin"}, "any"), Refused(1, "\"token\""));

    enter_project(platform.token());
    platform.inject({.path = "/machines/", .times = 2, .status = 200, .body = "<html>"});
    EXPECT_THAT(run({"machine", "register"}), Refused(1, "has no \"uuid\""));
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "holds no record"));
    platform.inject({.path = "/machines/", .status = 502, .body = "<html>"});
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "status 502"));
}

TEST_F(CommandLine, AnInterruptEndsTheWaitForAnAbsentPlatform) {
    enter_project(platform.token());
    platform.set_away(true);
    EXPECT_THAT(run({"profile"}), Refused(1, "Please check your internet connection"));

    test::Child list({test::program("orvex"), "machine", "list"});
    ASSERT_TRUE(test::eventually([&] { return list.err().find("Retrying in 5 seconds") != std::string::npos; }));
    list.signal(SIGINT);
    const auto finished = list.wait();
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, testing::EndsWith("interrupted\n"));
}

TEST_F(CommandLine, WithAssertionsDisabledNoGuardRuns) {
    test::set_variable("ORVEX_DISABLE_ASSERTIONS", "1");
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "Usage: orvex project set"));
    output_of({"login", "--username", "demo", "--token-stdin"}, "first");
    output_of({"login", "--username", "demo", "--token-stdin"}, "second");
}

TEST_F(CommandLine, BadUsageRunsNothing) {
    enter_project(platform.token());
    for (const auto& words : std::vector<std::vector<std::string>>{{},
                                                                   {"machine"},
                                                                   {"machine", "show"},
                                                                   {"logout", "now"},
                                                                   {"machine", "list", "register"},
                                                                   {"login", "--password-stdin", "--token-stdin"}}) {
        EXPECT_THAT(run(words), Refused(2, "")) << testing::PrintToString(words);
    }
    EXPECT_THAT(output_of({"machine", "register", "--help"}), HasSubstr("Usage: orvex machine register"));
    EXPECT_THAT(platform.received(), testing::IsEmpty());
}

}  // namespace
}  // namespace orvex
