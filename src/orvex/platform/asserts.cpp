/*
 * Builds the message of each guard and passes it to assertions::check together with the function
 * that tests the condition. The test is handed over uncalled, which leaves it to check whether to
 * run it, but the message is put together on every call, even when the guard passes.
 */
#include "orvex/platform/asserts.hpp"

#include <fmt/core.h>

#include "orvex/base/assertions.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/data/accounts.hpp"
#include "orvex/data/config.hpp"

namespace orvex::asserts {

void is_authenticated() {
    const auto sentence = fmt::format(
        "authentication credentials were not provided. Please login first. "
        "(if you don't have an account, create one at {})",
        settings::get("SIGN_UP_URL", "https://example.com/sign-up"));
    assertions::check(accounts::at_least_one_exists, usage_text(sentence, "login"));
}

void setup_completed() {
    assertions::check(config::system_folder_exists,
                      usage_text("please run the orvex setup before running this command.", "setup"));
}

std::string usage_text(std::string_view sentence, std::string_view command) {
    return fmt::format("{}\n\n    Usage: orvex {}\n", sentence, command);
}

}  // namespace orvex::asserts
