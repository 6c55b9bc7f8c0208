#include "local_platform/service.hpp"

#include "orvex/base/scope_exit.hpp"
#include "orvex/base/text.hpp"

#include "local_platform/refusal.hpp"

namespace orvex::local_platform {
namespace {

using Kind = Received::Kind;

Json to_data(const std::string& bytes) {
    if (bytes.empty()) {
        return nullptr;
    }
    auto value = json::try_parse(bytes);
    return value ? std::move(*value) : Json(text::to_valid_utf8(bytes));
}

Received to_received(const net::Request& request) {
    Received received{.method = request.method,
                      .path = text::to_valid_utf8(request.path()),
                      .data = to_data(request.body),
                      .range = std::string(request.header("range").value_or(""))};
    if (received.path.find("/auth/") != std::string::npos) {
        const Json* const username = json::find(received.data, "username");
        received.data = Json{{"username", username ? *username : Json()}};
    }
    return received;
}

template <typename Number>
Number number_parameter(const net::Request& request, const std::string& name) {
    const auto number = text::to_number<Number>(request.parameter(name).value_or("0"));
    if (!number) {
        throw Refusal(400, name + " is not a whole number");
    }
    return *number;
}

}  // namespace

Task<> Service::handle(net::Exchange& exchange) {
    std::optional<Refusal> refusal;
    try {
        if (exchange.request().path().starts_with("/control/")) {
            co_return co_await exchange.respond(net::json_response(co_await answer_controller(exchange.request())));
        }
        co_return co_await answer_caller(exchange);
    } catch (const Refusal& failure) {
        refusal = failure;
    } catch (const JsonError& failure) {
        refusal.emplace(400, failure.what());
    } catch (const KeyError& failure) {
        refusal.emplace(400, failure.what());
    }
    co_await exchange.respond(net::json_response({{"detail", text::to_valid_utf8(refusal->what())}}, refusal->status));
}

Task<> Service::answer_caller(net::Exchange& exchange) {
    const net::Request& request = exchange.request();
    const auto channel = request.wants_websocket() ? match("/machines/*/", request.path()) : std::nullopt;
    record(to_received(request));

    const Fault fault = take_fault(request.path());
    if (fault.hold) {
        co_await faults_cleared_.wait();
    }
    if (fault.delay.count() > 0) {
        co_await loop::failure_of(loop::with_timeout(faults_cleared_.wait(), fault.delay));
    }
    if (fault.drop) {
        co_return;
    }
    if (channel && fault.status == 0) {
        api_.check_channel(request, channel->front());
        co_return co_await hold_channel(exchange, channel->front());
    }
    auto response =
        fault.status == 0 ? api_.answer(request) : net::Response{.status = fault.status, .body = fault.body};
    response.honour_range = !fault.ignore_range;
    response.cut_after = fault.cut_after;
    co_await exchange.respond(std::move(response));
}

Task<> Service::hold_channel(net::Exchange& exchange, std::string machine) {
    const auto path = exchange.request().path();
    const auto socket = co_await exchange.accept_websocket();
    const auto entry = channels_.emplace(std::move(machine), socket);
    record({.kind = Kind::CONNECTED, .path = path});
    const ScopeExit leave([&] {
        channels_.erase(entry);
        record({.kind = Kind::DISCONNECTED, .path = path});
    });
    while (true) {
        record({.kind = Kind::MESSAGE, .path = path, .data = to_data(co_await socket.receive())});
    }
}

Task<Json> Service::answer_controller(const net::Request& request) {
    api_.check_token(request);
    const auto path = request.path();
    if (request.method == "GET" && path == "/control/received/") {
        co_return co_await received_since(number_parameter<std::size_t>(request, "from"),
                                          Seconds(number_parameter<unsigned>(request, "wait")));
    }
    if (const auto machine = match("/control/machines/*/", path); machine && request.method == "GET") {
        co_return Json{{"connected", is_connected(machine->front())}};
    }
    if (const auto machine = match("/control/machines/*/send/", path); machine && request.method == "POST") {
        send(machine->front(), json::dump(json::parse(request.body)));
        co_return Json::object();
    }
    throw not_found("the call " + request.method + " " + path);
}

Task<Json> Service::received_since(std::size_t first, Seconds patience) {
    const auto arrival = [&]() -> Task<> {
        while (received_.size() <= first) {
            co_await arrived_.wait();
        }
    };
    co_await loop::failure_of(loop::with_timeout(arrival(), patience));
    auto list = Json::array();
    for (auto index = first; index < received_.size(); ++index) {
        list.push_back(to_json(received_[index]));
    }
    co_return list;
}

bool Service::is_connected(const std::string& machine) const {
    const auto [first, last] = channels_.equal_range(machine);
    return first != last && !std::prev(last)->second.is_closed();
}

void Service::send(const std::string& machine, std::string text) const {
    if (!is_connected(machine)) {
        throw Refusal(409, "the machine " + machine + " is not connected");
    }
    // A machine that has come back may have left an earlier connection behind.
    std::prev(channels_.upper_bound(machine))->second.post(std::move(text));
}

void Service::drop_links() const {
    for (const auto& [machine, socket] : channels_) {
        socket.abort();
    }
}

void Service::clear_faults() {
    faults_.clear();
    faults_cleared_.notify();
}

Fault Service::take_fault(const std::string& path) {
    for (Fault& fault : faults_) {
        if (fault.times != 0 && path.find(fault.path) != std::string::npos) {
            fault.times -= fault.times == Fault::ALWAYS ? 0 : 1;
            return fault;
        }
    }
    return {};
}

void Service::record(Received received) {
    if (options_.on_received) {
        options_.on_received(received);
    }
    received_.push_back(std::move(received));
    arrived_.notify();
}

}  // namespace orvex::local_platform
