#pragma once

#include <optional>
#include <string>

#include "orvex/data/errors.hpp"

/// The local account records. An empty user name stands for the main account. Every operation blocks for one
/// transaction, and any thread may call.
namespace orvex::accounts {

struct Account {
    std::string username;
    std::string token;
    bool is_main = true;
    std::optional<std::string> project_key;

    bool operator==(const Account&) const = default;
};

std::optional<Account> get(const std::string& username = {});

/// Throws AlgorithmAlreadyExists when `get(username)` finds a record.
void save(const std::string& username, const std::string& token, bool is_main = true);

/// Throws AccountDoesNotExist.
void update(const std::string& token, const std::string& username = {}, bool is_main = true);

/// Does nothing when there is no main account.
void update_project(const std::string& project_key);

/// Throws AccountDoesNotExist.
void remove(const std::string& username = {});

/// The login test: true when any account is stored, main or not.
bool at_least_one_exists();

}  // namespace orvex::accounts
