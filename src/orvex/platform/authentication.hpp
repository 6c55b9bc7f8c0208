#pragma once

#include <string>

/// Logging in and out, and choosing a project. Everything here blocks.
namespace orvex::authentication {

/// The logout guard: throws an AssertionError while an account is stored, unless assertions are disabled.
void assert_able_to_login();

/// Trades the credentials for a token and keeps it. Tries once; throws RequestError or HttpConnectionException.
void login(const std::string& username, const std::string& password);

/// Keeps a token that the user already has.
void save_token(const std::string& username, const std::string& token);

void logout();

/// Chooses the project of the main account. Without one it does nothing.
void set_project(const std::string& project_key);

/// The project that was chosen. Throws an Error that tells how to choose one.
std::string chosen_project();

}  // namespace orvex::authentication
