#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvex/base/json.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/net/websocket.hpp"

/// The machine's live channel to the platform.
namespace orvex::websocket {

inline constexpr Seconds TIMEOUT{300};
inline constexpr Seconds RECONNECTION_INTERVAL{5};

/// The wait between two tries of a send.
inline constexpr Seconds SEND_RETRY_INTERVAL{1};

struct ClientOptions {
    /// In real time: for each connection attempt, for the silence before a ping, for its pong, and for each write.
    Seconds timeout = TIMEOUT;
    Seconds reconnection_interval = RECONNECTION_INTERVAL;
    /// Put the token of the account that is logged in into the query. It is read once, when the client is built.
    bool with_auth = false;
    /// Written into the query in this order, unescaped.
    net::HttpFields query_params;
};

/// JSON messages over one WebSocket connection that is made again whenever it breaks. Build it, run `connect` to its
/// end, then run `recieve`. It belongs to one thread, and must outlive the tasks that are inside its operations.
/// Cancelling any of them ends it at once.
class AsyncWebsocketClient {
public:
    using MessageHandler = std::function<Task<>(Json message)>;
    using ConnectedCallback = std::function<Task<>()>;
    using CallbackId = std::uint64_t;

    /// With credentials and no account, throws the AssertionError "you are not logged in".
    AsyncWebsocketClient(std::string uri, MessageHandler on_message, ClientOptions options = {});

    ~AsyncWebsocketClient() { left_over_callbacks_.cancel(); }

    AsyncWebsocketClient(const AsyncWebsocketClient&) = delete;
    AsyncWebsocketClient& operator=(const AsyncWebsocketClient&) = delete;

    /// `callback` runs after every later connection, behind those added before it.
    CallbackId add_connected_callback(ConnectedCallback callback);

    /// The callback is not started again. Harmless when it is running, or already removed.
    void remove_connected_callback(CallbackId id);

    /// Tries until a connection is made, then runs the callbacks. Failures are logged, never thrown, but for
    /// farewell::TimeUp and a want of descriptors, which no later try would mend; one in a callback skips the others
    /// and keeps the connection.
    Task<> connect();

    /// Hands the messages to the handler, one at a time, until it is cancelled. A silent link is tested with a ping.
    /// A broken link, a message that isn't JSON and a failing handler lead to `on_disconnect`; a handler's
    /// TimeoutError, ConnectionClosed or `std::system_error` only to the ping.
    Task<> recieve();

    /// Closes the link, waits the reconnection interval and connects, as `connect` does. Joins in when that is already
    /// under way.
    Task<> on_disconnect();

    /// Tries until the message has been written. Throws JsonError, at once, and farewell::TimeUp when a farewell's
    /// deadline comes first. The handler and the callbacks may send too: if the link is down, it is restored
    /// meanwhile. A send that is cancelled may still go out, and if it is cancelled while it runs the callbacks of a
    /// link that it restored, the rest of them run in a task of their own, starting with the one it was in.
    Task<> send_json(Json content);

    static Json decode_json(std::string_view text_data) { return json::parse(text_data); }
    static std::string encode_json(const Json& content) { return json::dump(content); }

    const std::string& uri() const { return uri_; }
    const net::HttpFields& query_params() const { return options_.query_params; }

    /// True during a connection attempt.
    bool connecting() const { return attempts_ > 0; }

private:
    void add_auth_token_to_query_params();
    std::string get_query_string() const;

    Task<> restore(bool by_a_sender);
    Task<> open();
    Task<> attempt();
    /// Logs the connection error, with the failure of the attempt that met it, and waits the reconnection interval.
    Task<> back_off(std::exception_ptr failure = nullptr) const;
    Task<> run_connected_callbacks(bool by_a_sender);
    Task<> handle_messages(net::WebSocket link);
    Task<> close_and_wait();
    Task<bool> try_to_send(const std::string& text);

    std::string uri_;
    MessageHandler on_message_;
    ClientOptions options_;
    /// Shared with the callbacks that a cancelled sender leaves to a task, which stops once the client is gone.
    std::shared_ptr<std::map<CallbackId, ConnectedCallback>> connected_callbacks_ =
        std::make_shared<std::map<CallbackId, ConnectedCallback>>();
    /// That task. The client cancels it when it goes, and when a later link runs the callbacks anew.
    loop::TaskHandle left_over_callbacks_;
    CallbackId next_callback_id_ = 1;
    std::optional<net::WebSocket> ws_;

    /// How many tasks are inside a connection attempt, on their way to a new link, and inside the owner's code.
    int attempts_ = 0;
    int reopening_ = 0;
    int owner_calls_ = 0;
    loop::Event reopened_;
};

}  // namespace orvex::websocket
