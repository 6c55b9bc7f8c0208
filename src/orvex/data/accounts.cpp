#include "orvex/data/accounts.hpp"

#include "orvex/data/detail/record_store.hpp"

namespace orvex::accounts {
namespace {

using record_store::Session;
using record_store::transact;

/// Of several main accounts, the one saved last counts.
std::optional<Account> find(const Session& session, const std::string& username) {
    auto row = session.query(
        "SELECT username, token, is_main, project_key FROM accounts"
        " WHERE iif(?1 = '', is_main, username = ?1) ORDER BY rowid DESC",
        username);
    if (!row.executeStep()) {
        return std::nullopt;
    }
    return Account{
        .username = row.getColumn(0).getString(),
        .token = row.getColumn(1).getString(),
        .is_main = row.getColumn(2).getInt() != 0,
        .project_key = row.isColumnNull(3) ? std::nullopt : std::optional(row.getColumn(3).getString()),
    };
}

Account require(const Session& session, const std::string& username) {
    auto account = find(session, username);
    if (!account) {
        throw AccountDoesNotExist("the account " + username + " does not exist");
    }
    return *account;
}

}  // namespace

std::optional<Account> get(const std::string& username) {
    std::optional<Account> account;
    transact([&](const Session& session) { account = find(session, username); });
    return account;
}

void save(const std::string& username, const std::string& token, bool is_main) {
    transact([&](const Session& session) {
        if (find(session, username)) {
            throw AlgorithmAlreadyExists("the account " + username + " already exists");
        }
        session.execute("INSERT INTO accounts (username, token, is_main) VALUES (?, ?, ?)", username, token, is_main);
    });
}

void update(const std::string& token, const std::string& username, bool is_main) {
    transact([&](const Session& session) {
        session.execute("UPDATE accounts SET token = ?, is_main = ? WHERE username = ?", token, is_main,
                        require(session, username).username);
    });
}

void update_project(const std::string& project_key) {
    transact([&](const Session& session) {
        if (const auto main = find(session, "")) {
            session.execute("UPDATE accounts SET project_key = ? WHERE username = ?", project_key, main->username);
        }
    });
}

void remove(const std::string& username) {
    transact([&](const Session& session) {
        session.execute("DELETE FROM accounts WHERE username = ?", require(session, username).username);
    });
}

bool at_least_one_exists() {
    bool exists = false;
    transact([&](const Session& session) { exists = session.query("SELECT 1 FROM accounts").executeStep(); });
    return exists;
}

}  // namespace orvex::accounts
