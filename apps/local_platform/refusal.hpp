#pragma once

#include <string>

#include "orvex/base/error.hpp"

namespace orvex::local_platform {

/// Ends a call with an error reply, whose "detail" is the message.
struct Refusal : Error {
    Refusal(int status_code, const std::string& detail) : Error(detail), status(status_code) {}

    int status;
};

inline Refusal not_found(const std::string& what) {
    return {404, what + " was not found"};
}

}  // namespace orvex::local_platform
