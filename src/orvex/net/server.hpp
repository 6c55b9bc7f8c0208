#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvex/base/json.hpp"
#include "orvex/loop/thread.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/net/websocket.hpp"

/// A small HTTP/1.1 and WebSocket server, without TLS.
namespace orvex::net {
namespace detail {

class Listener;

}  // namespace detail

struct Request {
    std::string method;
    /// The path and the query, as they were sent.
    std::string target;
    /// With their names in lower case.
    HttpFields headers;
    std::string body;

    /// The target without its query, percent-decoded. It may hold anything, ".." included.
    std::string path() const;

    /// The first value of this query parameter, percent-decoded.
    std::optional<std::string> parameter(std::string_view name) const;

    /// The first value of the header with this lower-case name.
    std::optional<std::string_view> header(std::string_view name) const { return find_field(headers, name); }

    bool wants_websocket() const;
};

struct Response {
    int status = 200;
    /// "Content-Length" is added.
    HttpFields headers;
    std::string body;
    /// Streamed in place of `body`.
    std::filesystem::path file;
    /// Turn a 200 into a 206 or a 416 when the request has a "Range".
    bool honour_range = true;
    /// Announce the whole body, and drop the connection after this many bytes of it.
    std::optional<std::uint64_t> cut_after;
};

Response json_response(const Json& value, int status = 200);

/// One request and the ways to answer it, of which a handler takes one. If it takes none, the connection is dropped.
/// All of them throw ConnectionClosed when the peer has gone.
class Exchange {
public:
    virtual ~Exchange() = default;

    virtual const Request& request() const = 0;

    virtual Task<> respond(Response response) = 0;

    /// Completes the handshake. The connection is dropped when the handler ends.
    virtual Task<WebSocket> accept_websocket() = 0;

    /// Writes bytes as they stand, head and all, in as many calls as it takes. The handler's end ends the reply.
    virtual Task<> write_raw(std::string bytes) = 0;
};

/// Runs as one task for each connection. An error other than ConnectionClosed is logged, and answered with a 500 if
/// nothing has been sent yet.
using Handler = std::function<Task<>(Exchange&)>;

struct ServerOptions {
    /// A name or a numeric address.
    std::string host = "127.0.0.1";
    /// Zero takes a free one.
    std::uint16_t port = 0;
};

/// Serves on the loop of the thread that made it, and belongs to that thread.
class Server {
public:
    /// Listens at once. Throws Error when it can't.
    explicit Server(Handler handler, const ServerOptions& options = {});

    /// Stops listening, drops the connections and cancels their handlers, which end at the loop's next turns.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;

    /// Such as "http://127.0.0.1:40123", without a final slash.
    std::string url(std::string_view scheme = "http") const;

    /// While false, every connection is dropped, open or new. The port stays ours.
    void set_reachable(bool reachable);

private:
    std::shared_ptr<detail::Listener> listener_;
};

/// A Server on a thread of its own, for callers that block. The handler runs there.
class BackgroundServer {
public:
    explicit BackgroundServer(Handler handler, const ServerOptions& options = {});

    /// Returns once every handler has ended.
    ~BackgroundServer();

    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;

    std::uint16_t port() const { return server_->port(); }
    std::string url(std::string_view scheme = "http") const { return server_->url(scheme); }
    void set_reachable(bool reachable);

    /// The way to what the handler touches.
    const loop::Thread& thread() const { return thread_; }

private:
    loop::Thread thread_;
    std::unique_ptr<Server> server_;
};

}  // namespace orvex::net
