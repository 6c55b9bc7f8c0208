/*
 * Builds WebSocket links on Boost.Beast, over plain TCP or TLS. `connect_link` parses the address,
 * picks the transport and runs a chain that each stage needs in order: look up and connect the
 * socket, TLS handshake if secure, WebSocket upgrade. `accept_link` takes over a connected socket
 * whose upgrade request has already been read. Handshakes are coroutines that await one operation
 * at a time through `step`, while later reads and writes report to completions. The operations run
 * on the context that `loop::context()` gives.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/core.h>

#include "orvex/base/json.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/net/detail/link.hpp"
#include "orvex/net/detail/tcp.hpp"
#include "orvex/net/detail/url.hpp"

namespace orvex::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using ErrorCode = boost::system::error_code;
using TlsSocket = asio::ssl::stream<Tcp::socket>;

constexpr std::size_t BUFFER_SIZE = 64 << 10;

bool is_numeric(const std::string& host) {
    ErrorCode error;
    asio::ip::make_address(host, error);
    return !error;
}

/// A platform says why it refused in the "detail" of a JSON body.
std::string refusal(const beast::websocket::response_type& reply) {
    // The status alone is the fallback when the body is no JSON or has no string "detail". A 403
    // with {"detail": "no access"} gives "the handshake was refused with status 403: no access".
    auto text = fmt::format("the handshake was refused with status {}", reply.result_int());
    const auto body = json::try_parse(reply.body());
    if (const auto* detail = body ? json::find(*body, "detail") : nullptr; detail && detail->is_string()) {
        text += ": " + detail->get<std::string>();
    }
    return text;
}

template <typename Transport>
class BeastLink final : public Link {
public:
    explicit BeastLink(auto&&... transport) : stream_(std::forward<decltype(transport)>(transport)...) {
        stream_.read_message_max(MAX_MESSAGE_SIZE);
        stream_.write_buffer_bytes(BUFFER_SIZE);
        stream_.auto_fragment(false);
        // Beast calls this from within a read, so a pong goes unnoticed while no read is under
        // way.
        stream_.control_callback([this](beast::websocket::frame_type type, beast::string_view payload) {
            if (type == beast::websocket::frame_type::pong) {
                on_pong(payload);
            }
        });
    }

    Task<> connect(const WebSocketAddress& address) {
        co_await connect_socket(address);
        if constexpr (std::is_same_v<Transport, TlsSocket>) {
            co_await start_tls(address.host);
        }
        const auto error = co_await step([&](auto done) {
            stream_.async_handshake(handshake_reply_, address.authority, address.target, std::move(done));
        });
        // In this case the server did answer, with an HTTP reply in place of the upgrade, so its
        // status and body tell more than the error code.
        if (error == beast::websocket::error::upgrade_declined) {
            throw Error(refusal(handshake_reply_));
        }
        throw_if(error);
    }

    Task<> accept(FileDescriptor connection, const Request& request) {
        socket().assign(Tcp::v4(), connection.release());  // The protocol matters only to sockets still to be opened.
        // The request is gone from the socket, so Beast gets a copy to check and answer instead of
        // reading one. `insert` keeps repeated headers side by side.
        beast::websocket::request_type upgrade;
        upgrade.method_string(request.method);
        for (const auto& [name, value] : request.headers) {
            upgrade.insert(name, value);
        }
        if (const auto error = co_await step([&](auto done) { stream_.async_accept(upgrade, std::move(done)); })) {
            throw ConnectionClosed("the WebSocket handshake failed: " + error.message());
        }
    }

private:
    using Done = std::function<void(ErrorCode)>;

    static void throw_if(ErrorCode error) {
        if (error) {
            throw Error(error.message());
        }
    }

    Tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

    /// Awaits one operation of a handshake. Cancelling closes the socket, which ends the operation.
    Task<ErrorCode> step(std::function<void(Done)> start) {
        // Shared with the handler, which may still run after a cancelled wait has destroyed this
        // coroutine's frame. For the same reason the handler holds the link itself through
        // `alive`.
        const auto result = std::make_shared<ErrorCode>();
        ScopeExit give_up([this] { close_socket(); });
        co_await loop::suspend([&](loop::Waker wake) {
            start([result, wake, alive = shared_from_this()](ErrorCode error) {
                *result = error;
                wake();
            });
        });
        give_up.release();
        co_return *result;
    }

    Task<> connect_socket(const WebSocketAddress& address) {
        // Copies the address, since a cancelled wait leaves the lookup running on its own thread.
        // A numeric host needs no name lookup, so it is resolved in place without a thread.
        const auto look_up = [address] { return resolve(address.host, address.port); };
        const auto endpoints = is_numeric(address.host) ? look_up() : co_await loop::to_thread(look_up);
        // What is thrown if the lookup gives no endpoints. Otherwise the error of the last attempt
        // remains.
        ErrorCode error = asio::error::host_not_found;
        for (const auto& endpoint : endpoints) {
            // A failed attempt leaves its socket open, and the next endpoint may need another
            // protocol, as when IPv4 follows IPv6. Before the first attempt this does nothing.
            close_socket();
            open_uninherited(socket(), endpoint.protocol());
            socket().set_option(Tcp::no_delay(true));
            error = co_await step([&](auto done) { socket().async_connect(endpoint, std::move(done)); });
            if (!error) {
                break;
            }
        }
        throw_if(error);
    }

    Task<> start_tls(const std::string& host) {
        auto& tls = stream_.next_layer();
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(asio::ssl::host_name_verification(host));
        // Server name indication carries DNS names, not IP addresses. The certificate is checked
        // against `host` either way.
        if (!is_numeric(host)) {
            SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
        }
        throw_if(co_await step([&](auto done) { tls.async_handshake(tls.client, std::move(done)); }));
    }

    static Done reporting_to(Completion completion) {
        return [completion = std::move(completion)](ErrorCode error) {
            completion(error ? std::optional(error.message()) : std::nullopt);
        };
    }

    // `message` and the link must live until the completion is called. The buffer is emptied
    // before that call, so a completion may start the next read at once. One large message doesn't
    // pin its memory: capacity above 64 KiB is released.
    void start_read(std::string& message, Completion completion) override {
        stream_.async_read(buffer_,
                           [this, &message, done = reporting_to(std::move(completion))](ErrorCode error, auto) {
                               message = beast::buffers_to_string(buffer_.data());
                               buffer_.clear();
                               if (buffer_.capacity() > BUFFER_SIZE) {
                                   buffer_.shrink_to_fit();
                               }
                               done(error);
                           });
    }

    // The text is sent from `outgoing.payload` without a copy, so it must stay unchanged until the
    // completion. A ping's payload ends at its first zero byte, and the protocol allows it 125
    // bytes at most.
    void start_write(const Outgoing& outgoing, Completion completion) override {
        auto done = reporting_to(std::move(completion));
        switch (outgoing.kind) {
            case Outgoing::Kind::TEXT:
                return stream_.async_write(asio::buffer(outgoing.payload),
                                           [done](ErrorCode error, auto) { done(error); });
            case Outgoing::Kind::PING:
                return stream_.async_ping(outgoing.payload.c_str(), std::move(done));
            case Outgoing::Kind::CLOSE:
                return stream_.async_close(beast::websocket::close_code::normal, std::move(done));
        }
    }

    // Drops the connection without a closing handshake. Pending operations end with an error, and
    // closing twice is harmless.
    void close_socket() override {
        ErrorCode ignored;
        socket().close(ignored);
    }

    int descriptor() override { return socket().native_handle(); }

    // `false` leaves out Beast's support for compressed messages.
    beast::websocket::stream<Transport, false> stream_;
    beast::websocket::response_type handshake_reply_;
    beast::flat_buffer buffer_;
};

asio::ssl::context make_tls_context() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // An empty variable counts as unset. A file named here replaces the system's default
    // certificates rather than adding to them.
    if (const auto file = settings::variable("SSL_CERT_FILE"); file && !file->empty()) {
        context.load_verify_file(*file);
    } else {
        context.set_default_verify_paths();
    }
    return context;
}

template <typename Transport>
Task<std::shared_ptr<Link>> connect_over(const WebSocketAddress& address, auto&... transport) {
    // Must be owned by a shared pointer before `connect`, because `step` calls `shared_from_this`.
    const auto link = std::make_shared<BeastLink<Transport>>(transport...);
    co_await link->connect(address);
    co_return link;
}

}  // namespace

Task<std::shared_ptr<Link>> connect_link(std::string url) {
    // Outside the `try`, so a malformed address is reported as it is and not as a failed
    // connection.
    const auto address = parse_websocket_address(url);
    try {
        if (address.secure) {
            auto tls = make_tls_context();  // The stream takes its own reference to what OpenSSL keeps of it.
            co_return co_await connect_over<TlsSocket>(address, loop::context(), tls);
        }
        co_return co_await connect_over<Tcp::socket>(address, loop::context());
    } catch (const std::exception& failure) {
        std::throw_with_nested(
            TransferError(fmt::format("couldn't connect to {}: {}", address.authority, failure.what())));
    }
}

Task<std::shared_ptr<Link>> accept_link(FileDescriptor socket, const Request& request) {
    const auto link = std::make_shared<BeastLink<Tcp::socket>>(loop::context());
    co_await link->accept(std::move(socket), request);
    co_return link;
}

}  // namespace orvex::net::detail
