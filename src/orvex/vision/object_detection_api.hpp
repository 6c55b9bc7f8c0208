#pragma once

#include <concepts>
#include <optional>
#include <string>

#include "orvex/base/json.hpp"

namespace orvex {

/// The HTTP calls to the server in an algorithm container. Any thread may call.
class DeepLearningAPI {
public:
    struct Reply {
        Json data;
        int status_code = 0;
    };

    /// POSTs `data` as JSON and blocks, for as long as the algorithm takes, until the reply has come. Throws
    /// net::TransferError, and JsonError for a reply that is not JSON.
    static Reply call_api(const std::string& address, const std::optional<Json>& data = std::nullopt);

    /// Throws `E` with the text of an error reply.
    template <std::derived_from<Error> E>
    [[noreturn]] static void raise_call_error(const Json& data) {
        throw E(json::to_text(json::at(data, "error")));
    }
};

/// The base of the objects that stand for an object-detection algorithm which runs elsewhere.
class ObjectDetectionAPI : protected DeepLearningAPI {
public:
    const std::string& algorithm_name() const { return algorithm_name_; }
    const std::string& version() const { return version_; }

protected:
    ObjectDetectionAPI(std::string algorithm_name, std::string version)
        : algorithm_name_(std::move(algorithm_name)), version_(std::move(version)) {}

    void set_version(std::string version) { version_ = std::move(version); }

private:
    std::string algorithm_name_;
    std::string version_;
};

}  // namespace orvex
