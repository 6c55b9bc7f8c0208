#include <csignal>
#include <cstdlib>
#include <memory>

#include <CLI/CLI.hpp>

#include "orvex/base/log.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/platform/connector.hpp"

#include "command.hpp"

namespace orvex::cli {
namespace {

constexpr int FAILURE = 1;
constexpr int BAD_USAGE = 2;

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
    declare(parser, all_commands());
    try {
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
        log::error(describe(std::current_exception()));
        return FAILURE;
    }
}

}  // namespace
}  // namespace orvex::cli

int main(int argc, char** argv) {
    // A closed pipe, of the log or of an algorithm, is an error for whoever writes to it and no reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    return orvex::cli::run(argc, argv);
}
