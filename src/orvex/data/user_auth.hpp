#pragma once

#include <string>

/// The token store. The token lives in the account records, so the login test always follows it.
namespace orvex::user_auth {

/// The main account's token. Throws AccountDoesNotExist.
std::string get_authorization_token();

/// Makes `username` the one main account, with this token. A project that it chose earlier stays chosen.
void save_authorization_token(const std::string& username, const std::string& token);

/// Removes every account, and leaves no trace of the tokens in the store's file.
void remove_authorization_token();

/// The token for a call that needs credentials. Throws the AssertionError "you are not logged in".
std::string require_authorization_token();

}  // namespace orvex::user_auth
