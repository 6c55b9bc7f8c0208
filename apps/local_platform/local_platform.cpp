#include "local_platform/local_platform.hpp"

#include <array>

#include "orvex/base/scope_exit.hpp"
#include "orvex/base/uuid.hpp"
#include "orvex/net/server.hpp"

#include "local_platform/service.hpp"

namespace orvex::local_platform {
namespace {

Options with_secrets(Options options) {
    for (std::string* secret : {&options.password, &options.token}) {
        if (secret->empty()) {
            *secret = make_uuid();
        }
    }
    return options;
}

}  // namespace

Json to_json(const Received& received) {
    constexpr std::array KINDS = {"request", "connected", "message", "disconnected"};
    return {{"kind", KINDS.at(static_cast<std::size_t>(received.kind))},
            {"method", received.method},
            {"path", received.path},
            {"data", received.data}};
}

Json session_command(std::string_view namespace_, std::string_view command, Json args, std::string_view subfield,
                     std::string_view channel_name) {
    return {{"namespace", namespace_},
            {"channel_name", channel_name},
            {"content", {{"command", command}, {"args", std::move(args)}, {"subfield", subfield}}}};
}

struct LocalPlatform::Parts {
    explicit Parts(Options given) : options(with_secrets(std::move(given))) {
        // In one turn of the loop, so that no request finds the server without its service.
        thread.call([this] {
            server.emplace([this](net::Exchange& exchange) { return service->handle(exchange); },
                           net::ServerOptions{.port = options.port});
            ScopeExit on_failure([this] { server.reset(); });
            service.emplace(options, server->url());
            on_failure.release();
        });
    }

    ~Parts() {
        thread.call([this] { server.reset(); });
    }

    /// Runs `action` on the service, on its thread.
    auto visit(auto action) {
        return thread.call([&] { return action(*service); });
    }

    const Options options;
    std::optional<Service> service;
    std::optional<net::Server> server;
    /// Goes first, and with it the tasks that use the service.
    loop::Thread thread;
};

LocalPlatform::LocalPlatform(Options options) : parts_(std::make_unique<Parts>(std::move(options))) {}

LocalPlatform::~LocalPlatform() = default;

std::string LocalPlatform::url() const {
    return parts_->server->url();
}

std::string LocalPlatform::ws_url() const {
    return parts_->server->url("ws");
}

std::string LocalPlatform::file_url(std::string_view relative) const {
    return parts_->service->api().storage().file_url(relative);
}

const std::string& LocalPlatform::username() const {
    return parts_->options.username;
}

const std::string& LocalPlatform::password() const {
    return parts_->options.password;
}

const std::string& LocalPlatform::token() const {
    return parts_->options.token;
}

std::string LocalPlatform::add_machine(const std::string& project) {
    return parts_->visit([&](Service& service) { return service.api().add_machine(project, Json::object()); });
}

bool LocalPlatform::is_connected(const std::string& machine) const {
    return parts_->visit([&](Service& service) { return service.is_connected(machine); });
}

void LocalPlatform::send(const std::string& machine, const Json& message) {
    send_text(machine, json::dump(message));
}

void LocalPlatform::send_text(const std::string& machine, const std::string& text) {
    parts_->visit([&](Service& service) { service.send(machine, text); });
}

std::vector<Received> LocalPlatform::received() const {
    return parts_->visit([](Service& service) { return service.received(); });
}

std::vector<Received> LocalPlatform::requests(std::string_view part) const {
    auto found = received();
    std::erase_if(found, [&](const Received& entry) {
        return entry.kind != Received::Kind::REQUEST || entry.path.find(part) == std::string::npos;
    });
    return found;
}

std::vector<Json> LocalPlatform::messages() const {
    std::vector<Json> found;
    for (auto& entry : received()) {
        if (entry.kind == Received::Kind::MESSAGE) {
            found.push_back(std::move(entry.data));
        }
    }
    return found;
}

void LocalPlatform::forget_received() {
    parts_->visit([](Service& service) { service.received().clear(); });
}

void LocalPlatform::inject(Fault fault) {
    parts_->visit([&](Service& service) { service.inject(std::move(fault)); });
}

void LocalPlatform::clear_faults() {
    parts_->visit([](Service& service) { service.clear_faults(); });
}

void LocalPlatform::drop_links() {
    parts_->visit([](Service& service) { service.drop_links(); });
}

void LocalPlatform::set_away(bool away) {
    parts_->visit([&](Service& service) {
        parts_->server->set_reachable(!away);
        if (away) {
            service.drop_links();
        }
    });
}

}  // namespace orvex::local_platform
