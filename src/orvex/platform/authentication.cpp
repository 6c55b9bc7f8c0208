/*
 * Ties the login endpoint to the stored accounts. A login posts the credentials, judges the reply
 * and ends in the same save_token that serves a token the user already has; the chosen project is
 * written to and read from the account store.
 */
#include "orvex/platform/authentication.hpp"

#include "orvex/base/assertions.hpp"
#include "orvex/data/accounts.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/platform/asserts.hpp"
#include "orvex/platform/connector.hpp"

namespace orvex::authentication {

void assert_able_to_login() {
    assertions::check([] { return !accounts::at_least_one_exists(); },
                      asserts::usage_text("please logout before logging in again.", "logout"));
}

void login(const std::string& username, const std::string& password) {
    // Built directly, because connector::request would turn on stored credentials and retries.
    http::HttpRequest request(connector::api_base_url() + "/auth/login/",
                              {.data = {{"username", username}, {"password", password}}, .follow_redirects = false});
    auto reply = request.post();
    // Integer division catches 300 to 399, so 302 gives 3. This must come before checked, which
    // lets statuses below 400 pass.
    if (reply.status_code / 100 == 3) {
        throw connector::RequestError(reply.status_code,
                                      "the login was redirected, and a password is not sent on. "
                                      "Please check ORVEX_API_BASE_URL");
    }
    // The token is taken out before anything is saved, so a refused login stores nothing.
    save_token(username, json::text_at(connector::checked(std::move(reply)), "token"));
}

void save_token(const std::string& username, const std::string& token) {
    user_auth::save_authorization_token(username, token);
}

void logout() {
    user_auth::remove_authorization_token();
}

void set_project(const std::string& project_key) {
    accounts::update_project(project_key);
}

std::string chosen_project() {
    const auto account = accounts::get();
    // An unset project and an empty one count alike as not chosen.
    if (!account || account->project_key.value_or("").empty()) {
        throw Error(asserts::usage_text("please choose a project before running this command.", "project set KEY"));
    }
    return *account->project_key;
}

}  // namespace orvex::authentication
