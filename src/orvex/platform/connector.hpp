#pragma once

#include <initializer_list>
#include <string>

#include "orvex/transport/http.hpp"

/// Where the platform is, and how its replies are judged.
namespace orvex::connector {

/// The platform answered with an error. The message is the reply's "detail".
struct RequestError : Error {
    RequestError(int status, const std::string& detail) : Error(detail), status_code(status) {}

    int status_code;
};

/// The settings ORVEX_API_BASE_URL and ORVEX_WS_API_BASE_URL, read anew at every call. Throws Error, naming the
/// setting, for an address of a scheme that the platform doesn't speak.
std::string api_base_url();
std::string ws_api_base_url();

/// True when neither address is set, and so the platform is the local one.
bool is_local();

/// The path made of `pieces`: {"tasks", "7"} gives "/tasks/7/". Pieces go in as they stand, unescaped: the
/// platform issues these identifiers and may rely on getting them back so.
std::string path(std::initializer_list<std::string> pieces);

/// A request for `path(pieces)` in the usual manner: with credentials, and repeated until a reply comes. The other
/// `options` stand.
http::HttpRequest request(std::initializer_list<std::string> pieces, Json data = Json::object(),
                          http::RequestOptions options = {});

/// Throws RequestError for a status of 400 or more.
void raise_request_errors_if_present(int status_code, const Json& response_data);

/// The data of a reply that passes `raise_request_errors_if_present`.
Json checked(http::Reply reply);

}  // namespace orvex::connector
