/*
 * Runs the orvex command line as a child process against a LocalPlatform that lives in the test
 * process, and checks exit status, output and error text. The fixture points the child at the
 * platform through environment variables, so a test changes what a command sees by setting
 * variables before it runs. What login and project set store is kept between commands, which makes
 * their order matter: most tests first enter a project, and log out before logging in anew. Slow
 * or endless commands run as a Child that the test watches and interrupts.
 */
#include <csignal>

#include <fmt/ranges.h>

#include "orvex/base/settings.hpp"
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
    // The search for a second report mark starts at index 1, so a mark at the very beginning is
    // accepted and one further on fails the match. An empty message is found in every text, so
    // Refused(2, "") checks just the status, the empty output and that there is no second report.
    return arg.status == status && arg.out.empty() && arg.err.find(message) != std::string::npos &&
           arg.err.find("[!]", 1) == std::string::npos;
}

// GoogleTest builds a new fixture for each test, so requests, faults and absence on the platform
// don't carry over from one test to the next.
class CommandLine : public testing::Test {
protected:
    // The platform member is built before this body runs, so its URL is already known here.
    // Commands started later inherit both variables.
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
        // A failure is recorded with the command's error text but doesn't stop the test, since a
        // function that returns a value can't use the ASSERT macros. Callers then go on with
        // whatever was printed.
        const auto finished = run(words, input);
        EXPECT_EQ(finished.status, 0) << finished.err;
        return finished.out;
    }

    // The token isn't checked at this point: logging in with "stale" succeeds too, and the refusal
    // comes with a later command. Tests use that to get a stored token which the platform rejects.
    static void enter_project(const std::string& token) {
        output_of({"login", "--username", "demo", "--token-stdin"}, token + "\n");
        output_of({"project", "set", "p1"});
    }

    local_platform::LocalPlatform platform;
};

TEST_F(CommandLine, ANewUserRegistersAMachineAndLeavesAgain) {
    // Each piped secret needs a user name beside it. That is a usage error with status 2, while
    // the refusals below, which depend on the stored login, end with status 1.
    for (const std::string piped : {"--password-stdin", "--token-stdin"}) {
        EXPECT_THAT(run({"login", piped}, platform.password() + "\n"), Refused(2, piped + " needs --username"));
    }
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "Usage: orvex login"));
    EXPECT_THAT(run({"project", "set", "p1"}), Refused(1, "Usage: orvex login"));

    const std::vector<std::string> login{"login", "--username", "demo", "--password-stdin"};
    EXPECT_THAT(run(login, "wrong\n"), Refused(1, "password"));
    // This password is piped without a line end, unlike the wrong one before it, so both forms of
    // input are covered. A successful login off a terminal prints nothing on standard output.
    EXPECT_EQ(output_of(login, platform.password()), "");
    EXPECT_THAT(run(login, platform.password()), Refused(1, "Usage: orvex logout"));
    EXPECT_TRUE(json::parse(output_of({"profile"})).contains("plan_name"));

    EXPECT_THAT(run({"machine", "register"}), Refused(1, "Usage: orvex project set"));
    output_of({"project", "set", "p1"});
    // The line end has to go, because the value is compared with JSON strings and passed back as
    // an argument.
    const std::string uuid(text::trim(output_of({"machine", "register"})));
    const auto registration = platform.requests("/projects/p1/machines/register/").at(0);
    // The address comes from the fixture's /ip/ URL: the command asks there first and puts the
    // answer into the specifications it registers.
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
    // The network is entered before local and echo are created, so both listen inside it, and it
    // is left only after they are destroyed. The fixture's own platform was started earlier,
    // outside it.
    const test::PrivateNetwork network;
    if (!network.entered()) {
        GTEST_SKIP() << "the local platform's own port needs a network of its own, which only root may make";
    }
    test::set_variable("ORVEX_API_BASE_URL", std::nullopt);
    test::set_variable("ORVEX_PUBLIC_IP_CHECK_URL", std::nullopt);
    const local_platform::LocalPlatform local({.port = 8700});
    const local_platform::LocalPlatform echo;
    enter_project(local.token());
    // Registers one more machine and reads the address from the newest matching request, so each
    // call reflects the variables set just before it.
    const auto public_ip_of_registration = [&] {
        output_of({"machine", "register"});
        return local.requests("/register/").back().data["specifications"]["public_ip"];
    };

    EXPECT_EQ(public_ip_of_registration(), "127.0.0.1");
    EXPECT_EQ(local.requests("/ip/").size(), 1);

    // An explicit check URL wins over the local platform's own: echo gets its first request, and
    // the count of local stays at 1 to the end of the test.
    test::set_variable("ORVEX_PUBLIC_IP_CHECK_URL", echo.url() + "/ip/");
    EXPECT_EQ(public_ip_of_registration(), "127.0.0.1");
    EXPECT_EQ(echo.requests("/ip/").size(), 1);

    // Nothing outside answers in here, so the echo service of a platform that is named is out of reach.
    test::set_variable("ORVEX_PUBLIC_IP_CHECK_URL", std::nullopt);
    // This is the address that was used by default above, but naming it changes the outcome: the
    // local /ip/ is no longer asked. The registration still succeeds, with null for the address.
    test::set_variable("ORVEX_API_BASE_URL", local.url());
    test::set_variable("ORVEX_WS_API_BASE_URL", local.ws_url());
    EXPECT_EQ(public_ip_of_registration(), nullptr);
    EXPECT_EQ(local.requests("/ip/").size(), 1);
}

/// A login on a terminal, typing the user name demo and then `keys`: what the screen showed, the status, whether the
/// terminal echoes again, and the text that was shown in a colour or in bold.
Json converse(const std::string& keys) {
    // The child gets a pseudo-terminal, and the parent answers each prompt once it appears in the
    // text gathered so far. "[!]" is awaited to catch an error, and "never shown" keeps the loop
    // reading until the program closes the terminal, which raises OSError. The split then keeps
    // escape sequences as pieces of their own: a code adds to the active styles, 0 or an empty
    // code clears them, and text seen while a style is active is collected.
    return json::parse(test::run_python(R"py(
import json, os, pty, re, sys, termios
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
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
styles, styled = set(), ""
for piece in re.split(r"(\x1b\[[0-9;]*m)", screen.decode()):
    if piece.startswith("\x1b["):
        codes = piece[2:-1].split(";")
        styles = set() if "0" in codes or codes == [""] else styles | set(codes)
    elif styles:
        styled += piece
print(json.dumps({"screen": screen.decode(), "status": status, "echoes": echoes, "styled": styled,
                  "ends_plain": not styles}))
)py",
                                        {test::program("orvex"), keys}));
}

TEST_F(CommandLine, ATerminalPromptsForTheCredentialsAndHidesThePassword) {
    // Byte 3 is Ctrl-C, which the terminal turns into SIGINT. The script would report a program
    // killed by the signal as -2, so 130, that is 128 + 2, means that it caught the interrupt and
    // exited by itself, with time to switch the echo on again.
    const auto interrupted = converse("\x03");
    EXPECT_EQ(interrupted["status"], 130);
    EXPECT_EQ(interrupted["echoes"], true);
    const auto refused = converse("wrong\n");
    EXPECT_EQ(refused["status"], 1);
    // The marks and what is typed after a prompt are in colour, and nothing after that.
    EXPECT_EQ(refused["styled"], "[*]demo\r\n[*][!]") << refused["screen"];
    EXPECT_EQ(refused["ends_plain"], true);
    EXPECT_THAT(refused["screen"].get<std::string>(), HasSubstr("wrong username or password"));

    // The accepted login comes last because it is stored, and a further login would be refused
    // until a logout. The profile command at the end shows that it was stored.
    const auto accepted = converse(platform.password() + "\n");
    EXPECT_THAT(accepted["screen"].get<std::string>(),
                AllOf(HasSubstr("logged in as demo"), Not(HasSubstr(platform.password()))));
    EXPECT_EQ(accepted["status"], 0);
    EXPECT_EQ(accepted["echoes"], true);
    output_of({"profile"});
}

TEST_F(CommandLine, NoColourWithNoColorOrOffATerminal) {
    const auto has_escape = HasSubstr("\x1b[");
    // The line of a prompt that nobody answered on a terminal ends before the error.
    EXPECT_THAT(run({"login"}).out, AllOf(testing::EndsWith("[*] username: \n"), Not(has_escape)));
    // Set only after the check above, so that one shows that the missing terminal alone is enough
    // to turn colour off, and the next shows the variable doing it on a real terminal.
    test::set_variable("NO_COLOR", "1");
    const auto refused = converse("wrong\n");
    EXPECT_EQ(refused["status"], 1);
    EXPECT_THAT(refused["screen"].get<std::string>(), AllOf(HasSubstr("[*] password: "), Not(has_escape)));
}

TEST_F(CommandLine, ABadReplyIsOneMessageAndAFailure) {
    enter_project("stale");
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "token"));
    // Even a token that the platform refuses counts as a login, so it has to be removed before the
    // next one.
    output_of({"logout"});

    platform.inject({.path = "/login/", .status = 200, .body = "<html>"});
    EXPECT_THAT(run({"login", "--username", "demo", "--password-stdin"}, "any"), Refused(1, "\"token\""));

    enter_project(platform.token());
    // Two strikes, one for each command below: both /machines/register/ and /machines/all/ contain
    // the path. The 200 status lets the reply past the status check, so the failure has to come
    // from reading its body.
    platform.inject({.path = "/machines/", .times = 2, .status = 200, .body = "<html>"});
    EXPECT_THAT(run({"machine", "register"}), Refused(1, "has no \"uuid\""));
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "holds no record"));
    platform.inject({.path = "/machines/", .status = 502, .body = "<html>"});
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "status 502"));
}

TEST_F(CommandLine, AnInterruptEndsTheWaitForAnAbsentPlatform) {
    enter_project(platform.token());
    // The absence begins after the project is entered, so only the commands under test meet it.
    // profile gives up with one report, whereas machine list keeps retrying and has to run as a
    // Child.
    platform.set_away(true);
    EXPECT_THAT(run({"profile"}), Refused(1, "Please check your internet connection"));

    test::Child list({test::program("orvex"), "machine", "list"});
    // The interrupt must fall into the pause between two attempts, so the test first waits for the
    // line that announces it.
    ASSERT_TRUE(test::eventually([&] { return list.err().find("Retrying in 5 seconds") != std::string::npos; }));
    list.signal(SIGINT);
    const auto finished = list.wait();
    EXPECT_EQ(finished.status, 130);
    EXPECT_THAT(finished.err,
                AllOf(HasSubstr("Retrying in 5 seconds... (" + platform.url() + "/projects/p1/machines/all/: "),
                      Not(HasSubstr("interrupted"))));
}

TEST_F(CommandLine, MessagesNameWhatIsWrong) {
    test::set_variable("ORVEX_API_BASE_URL", "htp://x");
    EXPECT_THAT(
        run({"login", "--username", "demo", "--password-stdin"}, "secret\n"),
        Refused(1, "ORVEX_API_BASE_URL is htp://x, which is no address: it must begin with http:// or https://"));
    test::set_variable("ORVEX_API_BASE_URL", platform.url());

    const auto file = test::write_file("notes.txt", "notes").string();
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> home;
        int status;
        std::string message;
    };
    // The order matters: ORVEX_HOME isn't put back after a case, so the ones that need a usable
    // home come first. Misspelt words close to a command get a suggestion, the others a pointer to
    // the help of the deepest command that was recognised. The last two homes are a regular file
    // and a path below that file, which no folder can ever occupy.
    for (const auto& [words, home, status, message] : std::vector<Case>{
             {{"lgoin"}, {}, 2, "'lgoin' is not a command of orvex; the nearest is 'orvex login'"},
             {{"machine", "lst"},
              {},
              2,
              "'lst' is not a command of orvex machine; the nearest is 'orvex machine list'"},
             {{"project", "delete"}, {}, 2, "'delete' is not a command of orvex project. See orvex project --help"},
             {{"frobnicate", "--help"}, {}, 2, "'frobnicate' is not a command of orvex. See orvex --help"},
             {{"profile"}, file, 1, "ORVEX_HOME names " + file + ", which is not a folder"},
             {{"logout"}, file + "/home", 1, "ORVEX_HOME names " + file + "/home, which can't be a folder"},
         }) {
        if (home) {
            test::set_variable("ORVEX_HOME", home);
        }
        EXPECT_THAT(run(words), Refused(status, message)) << testing::PrintToString(words);
    }
}

TEST_F(CommandLine, ARefusedTokenCallsForANewLogin) {
    test::set_variable("ORVEX_API_BASE_URL", platform.url() + "/");
    enter_project(platform.token());
    output_of({"machine", "list"});  // The address's slash is forgiven.
    output_of({"logout"});
    enter_project("stale");
    EXPECT_THAT(run({"profile"}),
                Refused(1, "invalid token. The platform refused the stored token: please log in again"));
    // The stale token is still stored after its refusal, so the login below would otherwise be
    // turned away before it reached the password.
    output_of({"logout"});
    // A wrong password is refused with 401 as well, but here the advice to log in again would make
    // no sense, so the word must not appear.
    EXPECT_THAT(
        run({"login", "--username", "demo", "--password-stdin"}, "wrong\n"),
        AllOf(Refused(1, "wrong username or password"), testing::Field(&test::Finished::err, Not(HasSubstr("again")))));
}

TEST_F(CommandLine, WithoutAPlatformOrAnAddressTheLocalPlatformIsNamed) {
    const test::PrivateNetwork network;
    if (!network.entered()) {
        GTEST_SKIP() << "the local platform's own port must be free, which only a network of its own makes sure of";
    }
    // Nothing listens on port 8700 in the new network, so the login can't reach a platform that
    // happens to run on this computer.
    test::set_variable("ORVEX_API_BASE_URL", std::nullopt);
    EXPECT_THAT(run({"login", "--username", "demo", "--password-stdin"}, "secret\n"),
                Refused(1,
                        "Without ORVEX_API_BASE_URL, the platform is the local one at http://127.0.0.1:8700: start "
                        "orvex-local-platform"));
}

TEST_F(CommandLine, AMachineThatThePlatformDoesntKnowIsNamedAtEachAttempt) {
    test::set_variable("ORVEX_WS_API_BASE_URL", platform.ws_url());
    enter_project(platform.token());
    std::filesystem::create_directories(settings::required_variable("ORVEX_HOME") + "/system");
    // The command accepts any non-empty name, so the unknown machine is discovered only when the
    // platform answers the handshake with 404.
    test::Child connect({test::program("orvex"), "machine", "connect", "not-a-uuid"});
    ASSERT_TRUE(test::eventually(
        [&] { return connect.err().find("machine connection error. couldn't connect to") != std::string::npos; }));
    // An interrupt is the normal end of this command and gives status 0, unlike the 130 of a
    // machine list that is interrupted while it waits.
    connect.signal(SIGINT);
    const auto finished = connect.wait();
    EXPECT_EQ(finished.status, 0) << "an interrupt is how a connection ends";
    EXPECT_THAT(finished.err, HasSubstr("404: the machine not-a-uuid was not found"));
}

TEST_F(CommandLine, TooFewOpenFilesEndAProgramAtOnceNamingTheLimit) {
    if (!std::string_view(ORVEX_SANITIZERS).empty()) {
        GTEST_SKIP() << "the sanitizers' runtimes take descriptors of their own, the undefined-behaviour one to check "
                        "types, so these limits would no longer be the program's";
    }
    test::set_variable("ORVEX_WS_API_BASE_URL", platform.ws_url());
    enter_project(platform.token());
    std::filesystem::create_directories(settings::required_variable("ORVEX_HOME") + "/system");
    // Registered here without a limit, since prlimit lowers it only for the command that it
    // starts.
    const std::string uuid(text::trim(output_of({"machine", "register"})));
    test::set_variable("ORVEX_LOCAL_PLATFORM_PASSWORD", "secret");

    struct Case {
        std::vector<std::string> command;
        std::vector<int> limits;
    };
    // Where the records, the loop, its interrupt and the socket of each want their descriptor.
    for (const auto& [command, limits] : std::vector<Case>{
             {{test::program("orvex"), "machine", "connect", uuid}, {4, 5, 6, 7, 8}},
             {{test::program("orvex"), "dataset", "pull", "pets"}, {4, 5, 6}},
             {{test::program("orvex-local-platform"), "--port", "0", "--quiet"}, {4, 5, 6, 7}},
         }) {
        for (const int limit : limits) {
            SCOPED_TRACE(fmt::format("{} at {} open files", fmt::join(command, " "), limit));
            // A copy, because the same command is used for each limit and its second word is still
            // looked up below, where the words of prlimit would shift it.
            auto limited = command;
            limited.insert(limited.begin(), {"prlimit", fmt::format("--nofile={}", limit)});
            test::Child child(limited);
            // A program that kept retrying would never end by itself, so the wait is bounded.
            const auto ended = child.wait(Seconds{20});
            EXPECT_EQ(ended.status, 1) << ended.err;
            EXPECT_THAT(ended.err, HasSubstr("ulimit -n"));
            // A connect that got as far as its socket has said that it was connecting.
            EXPECT_EQ(std::ranges::count(ended.err, '\n'), command.at(1) == "machine" && limit > 6 ? 2 : 1)
                << ended.err;
        }
    }
}

TEST_F(CommandLine, WithAssertionsDisabledNoGuardRuns) {
    test::set_variable("ORVEX_DISABLE_ASSERTIONS", "1");
    // With a normal setup this command asks for a login first. Without the guards it gets as far
    // as the missing project, which is still reported.
    EXPECT_THAT(run({"machine", "list"}), Refused(1, "Usage: orvex project set"));
    output_of({"login", "--username", "demo", "--token-stdin"}, "first");
    // The second login replaces no logout: with the guards on, it would be refused with a hint to
    // log out first.
    output_of({"login", "--username", "demo", "--token-stdin"}, "second");
}

TEST_F(CommandLine, BadUsageRunsNothing) {
    // With a login and a project in place, none of the refusals below can come from a missing one,
    // which would give status 1 and not 2.
    enter_project(platform.token());
    for (const auto& words : std::vector<std::vector<std::string>>{
             {},
             {"machine"},
             {"machine", "show"},
             {"logout", "now"},
             {"machine", "list", "register"},
             {"login", "--password-stdin", "--token-stdin"},
             {"machine", "connect", ""},
             {"dataset", "pull", ""},
             {"dataset", "pull", "a/b"},
             {"dataset", "pull", ".."},
             {"dataset", "translate", "--input", "in", "--output", "", "--format", "yolov8"}}) {
        EXPECT_THAT(run(words), Refused(2, "")) << testing::PrintToString(words);
    }
    // Asking for help prints the usage with status 0 and must not register a machine.
    EXPECT_THAT(output_of({"machine", "register", "--help"}), HasSubstr("Usage: orvex machine register"));
    EXPECT_THAT(platform.received(), testing::IsEmpty());
}

}  // namespace
}  // namespace orvex
