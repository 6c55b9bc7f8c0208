#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvex/base/error.hpp"
#include "orvex/loop/clock.hpp"
#include "orvex/loop/task.hpp"

/// The HTTP client. It speaks http and https only, and verifies certificates and host names against the system's
/// trusted certificates, or those of SSL_CERT_FILE. It follows redirects, but never takes "Authorization" or "Cookie"
/// to another host, port or scheme, and it undoes the content encoding that a reply declares. No status is a failure.
namespace orvex::net {
namespace detail {

class CurlMulti;
class CurlTransfer;

}  // namespace detail

/// An exchange broke down: the peer was out of reach or untrusted, passed a limit, or cut its reply short.
/// A call that can't be sent at all, for its address or its headers, is a plain Error.
struct TransferError : Error {
    using Error::Error;
};

/// Names and values, in the order in which they travel.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

/// The value of the first field with exactly this name.
std::optional<std::string_view> find_field(const HttpFields& fields, std::string_view name);

/// In real time.
struct HttpLimits {
    Seconds connect{10};
    /// The longest silence once connected. Nothing for a peer that may work for as long as it likes.
    std::optional<Seconds> stall = Seconds{60};
    /// For the whole exchange.
    std::optional<Seconds> total;
};

struct HttpCall {
    std::string method = "GET";
    /// Sent as it stands, but for bytes that no address can hold, such as blanks, which are percent-encoded.
    std::string url;
    HttpFields headers;
    /// Goes with any method, "GET" included.
    std::string body;
    HttpLimits limits;
    /// Connect to this socket file, whatever host the address names.
    std::filesystem::path unix_socket;
    /// Send and keep cookies, along with the same client's other calls that do.
    bool use_cookies = false;
    /// Without it, a redirect is a reply like any other.
    bool follow_redirects = true;
};

struct ReplyHead {
    int status = 0;
    /// Those of the final reply, with their names in lower case.
    HttpFields headers;

    bool ok() const { return status >= 200 && status < 300; }

    /// The first value of the header with this lower-case name.
    std::optional<std::string_view> header(std::string_view name) const { return find_field(headers, name); }
};

struct WholeReply : ReplyHead {
    std::string body;
};

/// A reply whose body is still to come. Only a little of it is read ahead. Dropping the stream ends the exchange.
class ReplyStream {
public:
    explicit ReplyStream(std::shared_ptr<detail::CurlTransfer> transfer) : transfer_(std::move(transfer)) {}

    const ReplyHead& head() const;

    /// Blocks until the next piece of the body has come; empty at the end. The piece lasts until the next read.
    /// Throws TransferError, after handing out all that came before the failure.
    std::string_view read();

    /// As `read`, and gives the loop back while it waits. Cancelling loses nothing.
    Task<std::string_view> async_read();

private:
    std::shared_ptr<detail::CurlTransfer> transfer_;
};

/// A pool of connections, for blocking calls from one thread at a time. The thread's loop stands still meanwhile.
/// Every wait throws TransferError, and on the main thread KeyboardInterrupt.
class HttpClient {
public:
    HttpClient();

    /// Returns once the head of the reply has come.
    ReplyStream open(HttpCall call);

    /// Returns once the whole reply has come.
    WholeReply send(HttpCall call);

private:
    std::shared_ptr<detail::CurlMulti> multi_;
};

/// As `HttpClient::open`, driven by this thread's loop, all of whose calls share one pool. Calls wait their turn when
/// the limit on open files would not leave each a socket and a file of its own. Cancelling ends the exchange.
Task<ReplyStream> async_open(HttpCall call);

/// As `async_open`, and reads the whole reply.
Task<WholeReply> async_send(HttpCall call);

/// `text` as one piece of a path or a query: every byte but letters, digits and "-._~" is percent-encoded.
std::string percent_encode(std::string_view text);

}  // namespace orvex::net
