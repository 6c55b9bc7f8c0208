#include <filesystem>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/interrupt.hpp"

#include "local_platform/local_platform.hpp"

namespace orvex::local_platform {
namespace {

constexpr int FAILURE = 1;
constexpr int BAD_USAGE = 2;
constexpr std::uint16_t DEFAULT_PORT = 8700;

void serve(Options options) {
    options.password = settings::get("LOCAL_PLATFORM_PASSWORD");
    options.token = settings::get("LOCAL_PLATFORM_TOKEN");
    if (options.password.empty() && options.token.empty()) {
        throw Error("nobody could log in: set ORVEX_LOCAL_PLATFORM_PASSWORD or ORVEX_LOCAL_PLATFORM_TOKEN");
    }
    if (!options.folder.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(options.folder, failure);
        if (failure || !std::filesystem::is_directory(options.folder)) {
            throw Error(fmt::format("--folder names {}, which can't be a folder: {}", options.folder.string(),
                                    failure ? failure.message() : "it is a file"));
        }
    }
    const interrupt::Scope interrupts;
    const LocalPlatform platform(std::move(options));
    console::print_line(platform.url());
    try {
        loop::Event never;
        loop::run_until_complete(never.wait());
    } catch (const KeyboardInterrupt&) {
    }
}

int run(int argc, char** argv) {
    Options options{.port = DEFAULT_PORT};
    bool quiet = false;
    CLI::App parser(
        "A stand-in for the platform, on loopback. Prints its address, then what it receives as JSON lines.",
        "orvex-local-platform");
    parser.footer(
        "The password is ORVEX_LOCAL_PLATFORM_PASSWORD. The token is ORVEX_LOCAL_PLATFORM_TOKEN, or made up.");
    parser.add_option("--port", options.port, "0 takes a free one")->capture_default_str();
    parser.add_option("--username", options.username, "The one user")->capture_default_str();
    parser.add_option("--folder", options.folder,
                      "Holds datasets/, algorithms/, weights/ and images/; made when missing");
    parser.add_flag("--quiet", quiet, "Print the address alone");
    try {
        parser.parse(argc, argv);
        if (!quiet) {
            options.on_received = [](const Received& received) { console::print_line(json::dump(to_json(received))); };
        }
        serve(std::move(options));
        return 0;
    } catch (const CLI::ParseError& outcome) {
        return parser.exit(outcome) == 0 ? 0 : BAD_USAGE;
    } catch (const std::exception&) {
        log::error(explain(std::current_exception()));
        return FAILURE;
    }
}

}  // namespace
}  // namespace orvex::local_platform

int main(int argc, char** argv) {
    return orvex::local_platform::run(argc, argv);
}
