#include <unistd.h>

#include "orvex/base/log.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/platform/asserts.hpp"
#include "orvex/platform/authentication.hpp"
#include "orvex/platform/profile.hpp"

#include "command.hpp"

namespace orvex::cli {
namespace {

/// The first line of standard input. It is read without a prompt, which would end up in a script's output.
std::string read_secret() {
    std::string line;
    for (char byte = 0;
         interrupt::wait_readable(STDIN_FILENO) && ::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n';) {
        line += byte;
    }
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    if (text::trim(line).empty()) {
        throw Error("standard input holds no password or token");
    }
    return line;
}

void login(const Arguments& arguments) {
    const bool token_is_piped = arguments.contains("--token-stdin");
    const bool password_is_piped = arguments.contains("--password-stdin");
    if (token_is_piped && password_is_piped) {
        throw UsageError("--password-stdin and --token-stdin exclude each other");
    }
    if ((token_is_piped || password_is_piped) && !arguments.contains("--username")) {
        // A prompt for the name would take the secret's line from standard input.
        throw UsageError(std::string(token_is_piped ? "--token-stdin" : "--password-stdin") + " needs --username");
    }
    authentication::assert_able_to_login();

    const auto username =
        arguments.contains("--username") ? arguments.at("--username") : *operations::get_console_input("username");
    if (username.empty()) {
        throw UsageError("the user name is empty");
    }
    if (token_is_piped) {
        authentication::save_token(username, std::string(text::trim(read_secret())));
        log::info("kept the token of " + username);
    } else {
        authentication::login(
            username, password_is_piped ? read_secret() : *operations::get_console_input("password", "password"));
        log::info("logged in as " + username);
    }
}

void logout(const Arguments&) {
    authentication::logout();
    log::info("logged out");
}

void show_profile(const Arguments&) {
    asserts::is_authenticated();
    const auto& data = profile::get_and_save();
    print_record({{"id", data.user_id}, {"plan_name", data.plan_name}, {"error_logging", data.error_logging}});
}

void set_project(const Arguments& arguments) {
    asserts::is_authenticated();
    authentication::set_project(arguments.at("KEY"));
    log::info("working in project " + authentication::chosen_project());
}

}  // namespace

std::vector<Command> account_commands() {
    constexpr auto FLAG = Parameter::Kind::FLAG;
    const std::vector<Parameter> credentials{
        {.name = "--username", .help = "The user's name on the platform"},
        {.name = "--password-stdin", .help = "Read the password from standard input; needs --username", .kind = FLAG},
        {.name = "--token-stdin",
         .help = "Keep a token from standard input, in place of a password; needs --username",
         .kind = FLAG},
    };
    const Parameter key{.name = "KEY", .help = "The project's key", .required = true};
    const Command set{.name = "set", .help = "Choose a project", .parameters = {key}, .run = set_project};
    return {
        {.name = "login", .help = "Sign in, prompting for what is missing", .parameters = credentials, .run = login},
        {.name = "logout", .help = "Forget the token and the chosen project", .run = logout},
        {.name = "profile", .help = "Print the user's profile", .run = show_profile},
        {.name = "project", .help = "The project that the other commands work in", .commands = {set}},
    };
}

}  // namespace orvex::cli
