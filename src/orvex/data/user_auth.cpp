#include "orvex/data/user_auth.hpp"

#include "orvex/base/assertions.hpp"
#include "orvex/data/accounts.hpp"
#include "orvex/data/detail/record_store.hpp"

namespace orvex::user_auth {

using record_store::Session;
using record_store::transact;

std::string get_authorization_token() {
    const auto main = accounts::get();
    if (!main) {
        throw AccountDoesNotExist("there is no main account to take a token from");
    }
    return main->token;
}

void save_authorization_token(const std::string& username, const std::string& token) {
    transact([&](const Session& session) {
        session.execute("UPDATE accounts SET is_main = FALSE");
        session.execute(
            "INSERT INTO accounts (username, token, is_main) VALUES (?1, ?2, TRUE)"
            " ON CONFLICT (username) DO UPDATE SET token = ?2, is_main = TRUE",
            username, token);
    });
}

void remove_authorization_token() {
    transact([](const Session& session) { session.execute("DELETE FROM accounts"); });
}

std::string require_authorization_token() {
    assertions::check(accounts::at_least_one_exists, "you are not logged in");
    return get_authorization_token();
}

}  // namespace orvex::user_auth
