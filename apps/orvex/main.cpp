#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/base/usage.hpp"
#include "orvex/data/accounts.hpp"
#include "orvex/io/paths.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/platform/connector.hpp"
#include "orvex/transport/http.hpp"

#include "command.hpp"

namespace orvex::cli {
namespace {

constexpr int FAILURE = 1;
constexpr int BAD_USAGE = 2;
constexpr int UNAUTHORIZED = 401;

Command all_commands() {
    Command root{.commands = account_commands()};
    root.commands.push_back(setup_command());
    root.commands.push_back(system_command());
    root.commands.push_back(containers_command());
    root.commands.push_back(machine_command());
    root.commands.push_back(dataset_command());
    return root;
}

std::string check_positive(const std::string& value) {
    return text::to_number<int>(value).value_or(0) > 0 ? "" : value + " is not a positive whole number";
}

std::string check_name(const std::string& value) {
    if (value.empty()) {
        return usage::check_present(value);
    }
    return paths::is_plain_component(value) ? "" : "\"" + value + "\" is no plain name: it can't name a folder";
}

void declare(CLI::App& parser, const Parameter& parameter, const std::shared_ptr<Arguments>& arguments) {
    const auto keep = [arguments, name = parameter.name](const std::string& value) { (*arguments)[name] = value; };
    if (parameter.kind == Parameter::Kind::FLAG) {
        parser.add_flag_callback(
            parameter.name, [keep] { keep(""); }, parameter.help);
        return;
    }
    auto* option = parser.add_option_function<std::string>(parameter.name, keep, parameter.help);
    option->required(parameter.required);
    if (!parameter.fallback.empty()) {
        keep(parameter.fallback);
        option->default_str(parameter.fallback);
    }
    if (!parameter.choices.empty()) {
        option->check(CLI::IsMember(parameter.choices));
    }
    if (parameter.kind == Parameter::Kind::POSITIVE_NUMBER) {
        option->type_name("N")->check(check_positive);
    }
    if (parameter.kind == Parameter::Kind::NAME) {
        option->check(check_name);
    } else if (parameter.required) {
        option->check(usage::check_present);
    }
}

void declare(CLI::App& parser, const Command& command) {
    const auto arguments = std::make_shared<Arguments>();
    for (const auto& parameter : command.parameters) {
        declare(parser, parameter, arguments);
    }
    for (const auto& member : command.commands) {
        declare(*parser.add_subcommand(member.name, member.help), member);
    }
    if (command.run) {
        parser.callback([run = command.run, arguments] { run(*arguments); });
    } else {
        parser.require_subcommand(1);
    }
}

/// The edits that turn `a` into `b`, a swap of neighbours counting as one, as typing slips make them.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        for (std::size_t j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                table[i][j] = i + j;
                continue;
            }
            table[i][j] = std::min(
                {table[i - 1][j] + 1, table[i][j - 1] + 1, table[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                table[i][j] = std::min(table[i][j], table[i - 2][j - 2] + 1);
            }
        }
    }
    return table[a.size()][b.size()];
}

/// The parser would only say that a command is required. Names the word that is none, and the command that it most
/// likely meant, where one is close enough.
void refuse_unknown_commands(const Command& root, int argc, char** argv) {
    std::string words = "orvex";
    const Command* group = &root;
    for (int index = 1; index < argc && !group->run; ++index) {
        const std::string_view word = argv[index];
        if (word.starts_with('-')) {
            return;
        }
        const auto& members = group->commands;
        const auto found = std::ranges::find(members, word, &Command::name);
        if (found == members.end()) {
            const auto nearest = std::ranges::min_element(
                members, {}, [&](const Command& member) { return distance(word, member.name); });
            const auto gap = nearest == members.end() ? word.size() : distance(word, nearest->name);
            const auto hint =
                gap <= 2 && gap < word.size() ? fmt::format("; the nearest is '{} {}'", words, nearest->name) : "";
            throw UsageError(fmt::format("'{}' is not a command of {}{}. See {} --help", word, words, hint, words));
        }
        words += " " + found->name;
        group = &*found;
    }
}

/// Adds what the user can do to a failure that doesn't say it.
std::string advice_on(const std::exception_ptr& failure) {
    auto described = describe(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const connector::RequestError& refusal) {
        // Before a login the platform refuses the credentials, which the message names; after it, the stored token.
        if (refusal.status_code == UNAUTHORIZED && accounts::at_least_one_exists()) {
            return described +
                   ". The platform refused the stored token: please log in again (orvex logout, then "
                   "orvex login)";
        }
    } catch (const http::HttpConnectionException&) {
        if (connector::is_local()) {
            return fmt::format(
                "{}. Without ORVEX_API_BASE_URL, the platform is the local one at {}: start "
                "orvex-local-platform, or set ORVEX_API_BASE_URL",
                described, connector::api_base_url());
        }
    } catch (...) {
    }
    return with_advice_on_limits(described, failure);
}

/// The local platform also echoes the machine's address. Asking an outside service instead would make a local trial
/// depend on the world, and on a closed network record no address at all. Runs before any other thread, as setenv
/// needs.
void stay_local() {
    if (connector::is_local() && settings::get("PUBLIC_IP_CHECK_URL").empty() &&
        ::setenv("ORVEX_PUBLIC_IP_CHECK_URL", (connector::api_base_url() + "/ip/").c_str(), 1) != 0) {
        throw_errno("setenv");
    }
}

int run(int argc, char** argv) {
    CLI::App parser("The machine side of a computer-vision training platform.", "orvex");
    const auto commands = all_commands();
    declare(parser, commands);
    try {
        refuse_unknown_commands(commands, argc, argv);
        stay_local();
        const interrupt::Scope interrupts;
        parser.parse(argc, argv);
        return 0;
    } catch (const CLI::ParseError& outcome) {
        return parser.exit(outcome) == 0 ? 0 : BAD_USAGE;  // A request for help arrives this way too.
    } catch (const UsageError& failure) {
        log::error(failure.what());
        return BAD_USAGE;
    } catch (...) {
        const auto failure = std::current_exception();
        if (is_interrupt(failure)) {
            // The user knows; a line would only stand between the ^C and the prompt.
            return interrupt::exit_status();
        }
        log::error(advice_on(failure));
        return FAILURE;
    }
}

}  // namespace
}  // namespace orvex::cli

int main(int argc, char** argv) {
    // A closed pipe, of the log or of an algorithm, is an error for whoever writes to it and no reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    // OpenCV's parallel loops may fail to start a thread on one of their own, where nothing could catch it.
    orvex::log::end_uncaught_failures_with_a_line();
    return orvex::cli::run(argc, argv);
}
