#include "orvex/containers/engine.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/net/http_client.hpp"

namespace orvex::docker {
namespace {

constexpr std::string_view UNIX_SCHEME = "unix://";
constexpr std::string_view TCP_SCHEME = "tcp://";
constexpr std::string_view LOCAL_ENGINE = "unix:///var/run/docker.sock";

constexpr std::size_t SHORT_ID_LENGTH = 12;
constexpr int LAST_OUTPUT_LINES = 20;

/// Generous, because some storage drivers copy the whole image to create a container.
constexpr Seconds ANSWER_TIME_LIMIT{300};

/// The engine decodes a request's path and then resolves its "." and ".." parts, so escaping a name is not enough to
/// keep it from turning one request into another.
std::string path_of(std::string_view collection, std::string_view name) {
    auto path = fmt::format("/{}s", collection);
    for (const auto part : text::split(name, '/')) {
        if (part.empty() || std::isalnum(static_cast<unsigned char>(part.front())) == 0) {
            throw NotFound(fmt::format("No such {}: {}", collection, name));
        }
        path += "/" + net::percent_encode(part);
    }
    return path;
}

std::string port_key(std::uint16_t port) {
    return fmt::format("{}/tcp", port);
}

Json describe_container(const std::string& image_name, const RunOptions& options) {
    auto exposed = Json::object();
    auto bindings = Json::object();
    for (const auto& port : options.ports) {
        const auto key = port_key(port.container_port);
        exposed[key] = Json::object();
        bindings[key].push_back({{"HostIp", port.host_address}, {"HostPort", std::to_string(port.host_port)}});
    }

    // Mounts rather than binds, whose text form would give a colon in a path a meaning.
    auto mounts = Json::array();
    for (const auto& volume : options.volumes) {
        mounts.push_back({{"Type", "bind"},
                          {"Source", volume.host_path.string()},
                          {"Target", volume.container_path.string()},
                          {"ReadOnly", volume.read_only}});
    }

    const Json host = {
        {"PortBindings", bindings}, {"Runtime", options.runtime}, {"Mounts", mounts}, {"IpcMode", options.ipc_mode}};
    return {{"Image", image_name}, {"ExposedPorts", exposed}, {"HostConfig", host}};
}

[[noreturn]] void throw_refusal(const net::WholeReply& reply) {
    const auto body = json::try_parse(reply.body).value_or(Json());
    const auto* explanation = json::find(body, "message");
    const auto message = explanation != nullptr ? json::to_text(*explanation)
                                                : fmt::format("the container engine answered {}", reply.status);
    if (reply.status == 404) {
        throw NotFound(message);
    }
    throw EngineError(message);
}

/// Output comes in frames: a stream number, three zeros, the length in four bytes, then the bytes themselves.
std::string join_frames(std::string_view frames) {
    constexpr std::size_t HEADER_SIZE = 8;
    std::string output;
    while (frames.size() >= HEADER_SIZE) {
        std::size_t length = 0;
        for (const unsigned char byte : frames.substr(4, 4)) {
            length = length << 8 | byte;
        }
        const auto bytes = frames.substr(HEADER_SIZE, length);
        output += bytes;
        frames.remove_prefix(HEADER_SIZE + bytes.size());
    }
    return output;
}

void discard(const Container& container) {
    try {
        container.remove(true);
    } catch (const std::exception& error) {
        log::error(fmt::format("container {} could not be removed: {}", container.short_id(), describe(error)));
    }
}

}  // namespace

struct Engine::Request {
    std::string method;
    std::string path;
    Json body;
    std::optional<Seconds> limit = ANSWER_TIME_LIMIT;
};

Engine::Engine(std::string address, std::string setting) : address_(std::move(address)), setting_(std::move(setting)) {
    if (!address_.starts_with(UNIX_SCHEME) && !address_.starts_with(TCP_SCHEME)) {
        throw EngineError(fmt::format("{}the container engine's address must begin with {} or {}",
                                      setting_.empty() ? "" : fmt::format("{} is {}: ", setting_, address_),
                                      UNIX_SCHEME, TCP_SCHEME));
    }
}

std::string Engine::send(const Request& request) const {
    net::HttpCall call{.method = request.method, .limits = {.stall = request.limit}};
    if (address_.starts_with(UNIX_SCHEME)) {
        call.unix_socket = address_.substr(UNIX_SCHEME.size());
        call.url = "http://localhost" + request.path;
    } else {
        call.url = "http://" + address_.substr(TCP_SCHEME.size()) + request.path;
    }
    if (!request.body.is_null()) {
        call.headers = {{"Content-Type", "application/json"}};
        call.body = json::dump(request.body);
    }

    try {
        auto reply = net::HttpClient().send(std::move(call));
        if (reply.status >= 400) {
            throw_refusal(reply);
        }
        return std::move(reply.body);
    } catch (const net::TransferError& error) {
        throw EngineError(fmt::format("the container engine at {} can't be reached: {}{}", address_, error.what(),
                                      setting_.empty() ? "" : ". Check " + setting_));
    }
}

std::vector<Container> Engine::list() const {
    std::vector<Container> containers;
    for (const auto& summary : json::parse(send({"GET", "/containers/json"}))) {
        try {
            containers.push_back(get(json::text_at(summary, "Id")));
        } catch (const NotFound&) {
            // It was removed in the meantime, so it isn't running.
        }
    }
    return containers;
}

Container Engine::get(const std::string& id_or_name) const {
    // The engine itself writes names with a slash in front.
    const auto name = std::string_view(id_or_name).substr(id_or_name.starts_with('/') ? 1 : 0);
    const auto details = json::parse(send({"GET", path_of("container", name) + "/json"}));
    return {*this,
            json::text_at(details, "Id"),
            {.id = json::text_at(details, "Image"), .reference = json::text_at(json::at(details, "Config"), "Image")}};
}

Container Engine::run(const std::string& image_name, const RunOptions& options) const {
    const auto created = json::parse(send({"POST", "/containers/create", describe_container(image_name, options)}));
    Container container(*this, json::text_at(created, "Id"), {});
    try {
        send({"POST", path_of("container", container.id()) + "/start"});
        container = get(container.id());
        if (!options.detach) {
            container.wait_for_success();
        }
    } catch (...) {
        discard(container);  // The caller never learns of it, so nobody else could.
        throw;
    }
    return container;
}

std::vector<std::string> Engine::image_names(const std::string& id_or_name) const {
    const auto details = json::parse(send({"GET", path_of("image", id_or_name) + "/json"}));
    const auto& names = json::at(details, "RepoTags");
    return {names.begin(), names.end()};
}

Container::Container(Engine engine, std::string id, Image image)
    : engine_(std::move(engine)), id_(std::move(id)), image_(std::move(image)) {}

std::string Container::short_id() const {
    return id_.substr(0, SHORT_ID_LENGTH);
}

bool Container::is_running() const {
    return json::is_truthy(json::at(json::at(inspect(), "State"), "Running"));
}

std::optional<std::uint16_t> Container::host_port(std::uint16_t container_port) const {
    const auto details = inspect();
    const auto* bindings =
        json::find(json::at(json::at(details, "NetworkSettings"), "Ports"), port_key(container_port));
    if (bindings == nullptr || bindings->empty()) {
        return std::nullopt;
    }
    return text::to_number<std::uint16_t>(json::text_at(bindings->front(), "HostPort"));
}

std::string Container::last_output() const {
    const auto path = fmt::format("{}/logs?stdout=1&stderr=1&tail={}", path_of("container", id_), LAST_OUTPUT_LINES);
    return text::to_valid_utf8(text::trim(join_frames(engine_.send({"GET", path}))));
}

void Container::stop() const {
    engine_.send({"POST", path_of("container", id_) + "/stop"});
}

void Container::remove(bool force) const {
    engine_.send({"DELETE", fmt::format("{}?force={}", path_of("container", id_), force)});
}

Json Container::inspect() const {
    return json::parse(engine_.send({"GET", path_of("container", id_) + "/json"}));
}

void Container::wait_for_success() const {
    const auto end =
        json::parse(engine_.send({.method = "POST", .path = path_of("container", id_) + "/wait", .limit = {}}));
    if (const auto status = json::number_at(end, "StatusCode"); status != 0) {
        throw EngineError(fmt::format("container {} ended with status {}: {}", short_id(), status, last_output()));
    }
}

Engine client::get() {
    const auto address = settings::variable("DOCKER_HOST").value_or("");
    if (address.starts_with(TCP_SCHEME) && !settings::variable("DOCKER_TLS_VERIFY").value_or("").empty()) {
        throw EngineError("DOCKER_TLS_VERIFY is set, but Orvex can't reach a container engine over TLS");
    }
    return address.empty() ? Engine(std::string(LOCAL_ENGINE)) : Engine(address, "DOCKER_HOST");
}

}  // namespace orvex::docker
