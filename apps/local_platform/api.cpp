#include "local_platform/api.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "orvex/base/text.hpp"
#include "orvex/base/uuid.hpp"

#include "local_platform/refusal.hpp"

namespace orvex::local_platform {
namespace {

/// Calls that only tell the platform something. Having recorded them, it is done.
constexpr std::array NOTICES = {
    "/projects/*/training/sessions/*/experiments/*/started/",
    "/projects/*/training/sessions/*/experiments/*/stopped/",
    "/projects/*/training/sessions/*/experiments/*/finished/",
    "/projects/*/training/sessions/*/experiments/*/metrics/update/",
    "/projects/*/training/sessions/*/experiments/*/memory/out/",
    "/projects/*/inference/sessions/*/status/set/",
};

constexpr auto BAD_TOKEN = "invalid token";

/// A caller that sent no token is told how to send one.
void check(const std::optional<std::string_view>& given, std::string_view token, std::string_view how_to_send) {
    if (!given || given->empty()) {
        throw Refusal(401, fmt::format("the token is missing: {}", how_to_send));
    }
    if (*given != token) {
        throw Refusal(401, BAD_TOKEN);
    }
}

}  // namespace

std::optional<std::vector<std::string>> match(std::string_view pattern, std::string_view path) {
    std::vector<std::string> open_parts;
    const auto fits = [&](std::string_view wanted, std::string_view given) {
        return wanted == "*" ? !open_parts.emplace_back(given).empty() : wanted == given;
    };
    const bool all_fit = std::ranges::equal(text::split(pattern, '/'), text::split(path, '/'), fits);
    return all_fit ? std::optional(open_parts) : std::nullopt;
}

net::Response Api::answer(const net::Request& request) {
    const auto path = request.path();
    if (request.method == "GET" && (path.starts_with("/files/") || path.starts_with("/built/"))) {
        return {.file = storage_.locate(path)};
    }
    if (request.method == "GET" && path == "/ip/") {
        return {.body = "127.0.0.1"};
    }
    if (request.method == "POST" && path == "/auth/login/") {
        return net::json_response(log_in(json::parse(request.body)));
    }
    check_token(request);
    return net::json_response(answer_user(request));
}

Json Api::log_in(const Json& credentials) const {
    if (json::text_at(credentials, "username") != options_.username ||
        json::text_at(credentials, "password") != options_.password) {
        throw Refusal(401, "wrong username or password");
    }
    return {{"token", options_.token}};
}

void Api::check_token(const net::Request& request) const {
    check(request.header("authorization"), "Token " + options_.token,
          R"(send the header "Authorization: Token <token>")");
}

void Api::check_channel(const net::Request& request, const std::string& machine) const {
    const auto given = request.parameter("token");
    check(given ? std::optional<std::string_view>(*given) : std::nullopt, options_.token,
          R"(add "?token=<token>" to the address)");
    if (std::ranges::none_of(machines_, [&](const Json& known) { return known["uuid"] == machine; })) {
        throw not_found("the machine " + machine);
    }
}

Json Api::answer_user(const net::Request& request) {
    const auto path = request.path();
    const auto get = [&](const char* pattern) { return request.method == "GET" ? match(pattern, path) : std::nullopt; };
    const auto post = [&](const char* pattern) {
        return request.method == "POST" ? match(pattern, path) : std::nullopt;
    };

    if (get("/profile/")) {
        return {{"id", 1}, {"plan_name", "local"}, {"error_logging", false}};
    }
    if (const auto parts = post("/projects/*/machines/register/")) {
        return {{"uuid", add_machine(parts->at(0), json::at(json::parse(request.body), "specifications"))}};
    }
    if (const auto parts = post("/projects/*/machines/*/unregister/")) {
        machines_.erase(find_machine(parts->at(0), parts->at(1)));
        return Json::object();
    }
    if (const auto parts = get("/projects/*/machines/all/")) {
        return machines_of(parts->at(0));
    }
    if (const auto parts = get("/projects/*/machines/*/")) {
        return *find_machine(parts->at(0), parts->at(1));
    }
    if (const auto parts = get("/projects/*/datasets/image/*/manifest/")) {
        return start_manifest_task(parts->at(1));
    }
    if (const auto parts = get("/tasks/*/")) {
        return poll_task(parts->at(0));
    }
    if (const auto parts = get("/algorithms/*/versions/*/")) {
        return storage_.algorithm(parts->at(0), parts->at(1));
    }
    if (const auto parts = get("/algorithms/*/versions/*/weights/*/")) {
        return storage_.weights(parts->at(0), parts->at(2));
    }
    if (std::ranges::any_of(NOTICES, [&](const char* notice) { return post(notice).has_value(); })) {
        return Json::object();
    }
    throw not_found("the call " + request.method + " " + path);
}

std::string Api::add_machine(const std::string& project, Json specifications) {
    auto uuid = make_uuid();
    machines_.push_back(
        {{"uuid", uuid}, {"project_key", text::to_valid_utf8(project)}, {"specifications", std::move(specifications)}});
    return uuid;
}

Json Api::machines_of(const std::string& project) const {
    auto list = Json::array();
    for (const Json& machine : machines_) {
        if (machine["project_key"] == project) {
            list.push_back(machine);
        }
    }
    return list;
}

std::vector<Json>::const_iterator Api::find_machine(const std::string& project, const std::string& machine) const {
    const auto found = std::ranges::find_if(
        machines_, [&](const Json& known) { return known["uuid"] == machine && known["project_key"] == project; });
    if (found == machines_.end()) {
        throw not_found("the machine " + machine);
    }
    return found;
}

Json Api::start_manifest_task(const std::string& dataset) {
    const auto task = make_uuid();
    manifest_urls_.emplace(task, storage_.build_manifest(dataset));
    return {{"task_id", task}};
}

Json Api::poll_task(const std::string& task) const {
    const auto url = manifest_urls_.find(task);
    if (url == manifest_urls_.end()) {
        throw not_found("the task " + task);
    }
    return {{"state", "SUCCESS"}, {"result", url->second}, {"progress", {{"percent", 100}}}, {"complete", true}};
}

}  // namespace orvex::local_platform
