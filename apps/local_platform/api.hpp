#pragma once

#include <map>
#include <string>
#include <vector>

#include "orvex/net/server.hpp"

#include "local_platform/local_platform.hpp"
#include "local_platform/storage.hpp"

namespace orvex::local_platform {

/// What stands in `path` where `pattern` has a "*" between slashes; nothing when the rest differs.
std::optional<std::vector<std::string>> match(std::string_view pattern, std::string_view path);

/// The platform's HTTP calls and what they keep.
class Api {
public:
    /// `options` has its password and its token, and outlives this object.
    Api(const Options& options, const std::string& base_url) : options_(options), storage_(options.folder, base_url) {}

    /// Throws Refusal.
    net::Response answer(const net::Request& request);

    /// Throw the Refusal of a caller that lacks the token, and of a channel that may not be opened.
    void check_token(const net::Request& request) const;
    void check_channel(const net::Request& request, const std::string& machine) const;

    std::string add_machine(const std::string& project, Json specifications);

    const Storage& storage() const { return storage_; }

private:
    Json log_in(const Json& credentials) const;
    Json answer_user(const net::Request& request);
    Json machines_of(const std::string& project) const;
    std::vector<Json>::const_iterator find_machine(const std::string& project, const std::string& machine) const;
    Json start_manifest_task(const std::string& dataset);
    Json poll_task(const std::string& task) const;

    const Options& options_;
    Storage storage_;
    /// {"uuid", "project_key", "specifications"}, in the order of registration.
    std::vector<Json> machines_;
    std::map<std::string, std::string> manifest_urls_;
};

}  // namespace orvex::local_platform
