#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvex/loop/event.hpp"
#include "orvex/net/server.hpp"

#include "local_platform/api.hpp"
#include "local_platform/local_platform.hpp"

namespace orvex::local_platform {

/// Everything on the platform's thread: it records what arrives, lets the faults strike and holds the channels.
class Service {
public:
    /// `options` has its password and its token, and outlives this object.
    Service(const Options& options, const std::string& base_url) : options_(options), api_(options, base_url) {}

    Task<> handle(net::Exchange& exchange);

    bool is_connected(const std::string& machine) const;
    void send(const std::string& machine, std::string text) const;
    void drop_links() const;

    void inject(Fault fault) { faults_.push_back(std::move(fault)); }
    void clear_faults();

    Api& api() { return api_; }
    std::vector<Received>& received() { return received_; }

private:
    Task<> answer_caller(net::Exchange& exchange);
    Task<> hold_channel(net::Exchange& exchange, std::string machine);
    Task<Json> answer_controller(const net::Request& request);
    Task<Json> received_since(std::size_t first, Seconds patience);

    Fault take_fault(const std::string& path);
    void record(Received received);

    const Options& options_;
    Api api_;
    std::multimap<std::string, net::WebSocket> channels_;
    std::vector<Received> received_;
    loop::Event arrived_;
    std::vector<Fault> faults_;
    loop::Event faults_cleared_;
};

}  // namespace orvex::local_platform
