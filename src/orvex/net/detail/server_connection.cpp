/*
 * Serves the requests of one client connection in turn, until one of them leaves it unfit for
 * another. serve_connection loops over serve_one, which parses a request, hands the connection to
 * the handler as its Exchange and turns exceptions into a 400 or 500. The handler's answering
 * calls set answering_ before anything goes out, and from then on no error reply may follow. The
 * socket must already be non-blocking, since EAGAIN is what sends reads and writes into a wait.
 */
#include "orvex/net/detail/server_connection.hpp"

#include <array>
#include <fstream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/core.h>
#include <sys/socket.h>

#include "orvex/base/log.hpp"
#include "orvex/base/text.hpp"
#include "orvex/net/detail/link.hpp"
#include "orvex/net/detail/tcp.hpp"

namespace orvex::net::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Parser = http::request_parser<http::string_body>;

constexpr std::size_t CHUNK_SIZE = 256 << 10;
constexpr std::uint32_t MAX_HEAD_SIZE = 64 << 10;

// The client's fault: serve_one sends its text back with a 400, while failures other than a lost
// connection are logged and answered with a bare 500.
struct BadRequest : Error {
    using Error::Error;
};

/// The part of a body that is sent.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t size = 0;
};

/// Nothing for all but a single range of bytes: a server may ignore those. Empty when the range lies past the end.
std::optional<Span> parse_range(std::string_view range, std::uint64_t size) {
    constexpr std::string_view UNIT = "bytes=";
    const auto ends = range.starts_with(UNIT) ? text::split(range.substr(UNIT.size()), '-') : text::split("", '-');
    if (ends.size() != 2) {
        return std::nullopt;
    }
    const auto first = text::to_number<std::uint64_t>(ends[0]);
    const auto last = text::to_number<std::uint64_t>(ends[1]);
    // A suffix counts from the end: of 2000 bytes, "bytes=-500" gives first 1500 and size 500. One
    // longer than the body gives all of it, as min keeps the subtraction from wrapping.
    if (ends[0].empty() && last) {
        return Span{size - std::min(*last, size), std::min(*last, size)};
    }
    if (!first || !(ends[1].empty() || last >= first)) {
        return std::nullopt;
    }
    // Of 2000 bytes, "bytes=1500-9999" is clipped to last byte 1999, so 500 bytes. The check on
    // `first` also keeps size - 1 from wrapping for an empty body.
    return *first < size ? Span{*first, std::min(last.value_or(size), size - 1) - *first + 1} : Span{};
}

/// Narrows `response`, whose whole body has `size` bytes, to what `request` asks for.
Span apply_range(const Request& request, Response& response, std::uint64_t size) {
    const auto range = request.header("range");
    const auto span =
        range && response.honour_range && response.status == 200 ? parse_range(*range, size) : std::nullopt;
    if (!span) {
        return {0, size};
    }
    response.status = span->size > 0 ? 206 : 416;
    const auto bytes = span->size > 0 ? fmt::format("{}-{}", span->first, span->first + span->size - 1) : "*";
    response.headers.emplace_back("Content-Range", fmt::format("bytes {}/{}", bytes, size));
    return *span;
}

std::string head_of(const Response& response, std::uint64_t body_size, bool keep_alive) {
    const std::string_view reason = http::obsolete_reason(http::int_to_status(response.status));
    auto head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", response.status, reason, body_size);
    for (const auto& [name, value] : response.headers) {
        head += fmt::format("{}: {}\r\n", name, value);
    }
    return head + (keep_alive ? "\r\n" : "Connection: close\r\n\r\n");
}

Request to_request(http::request<http::string_body> message) {
    Request request{.method = message.method_string(), .target = message.target(), .body = std::move(message.body())};
    for (const auto& field : message) {
        request.headers.emplace_back(text::lower(field.name_string()), field.value());
    }
    return request;
}

/// Waits for readiness and only then moves bytes, so a cancelled wait leaves no operation behind that holds a buffer.
class Connection final : public Exchange {
public:
    explicit Connection(FileDescriptor socket) : socket_(loop::context(), socket.release()) {}

    ~Connection() override {
        if (websocket_) {
            websocket_->abort();
        }
    }

    /// Returns whether the connection is good for another request.
    Task<bool> serve_one(const Handler& handler) {
        answering_ = answered_ = keep_alive_ = false;
        Response refusal;
        try {
            co_await read_request();
            co_await handler(*this);
            co_return answered_&& keep_alive_;
        } catch (const ConnectionClosed&) {
            co_return false;
        } catch (const BadRequest& failure) {
            refusal = json_response({{"detail", failure.what()}}, 400);
        } catch (const std::exception& failure) {
            log::dated_error("a request failed: " + describe(failure));
            refusal = json_response({{"detail", "internal server error"}}, 500);
        }
        // A catch block can't co_await, so the refusal is sent down here. Once an answer has
        // begun, a second head would land inside it. The request may not have been read to its
        // end, so the refusal's head must say "Connection: close".
        if (!answering_) {
            keep_alive_ = false;
            co_await loop::failure_of(respond(std::move(refusal)));
        }
        co_return false;
    }

    const Request& request() const override { return request_; }

    Task<> respond(Response response) override {
        // The file is opened before anything is sent, so that serve_one can still answer with a
        // 500 when this fails.
        std::ifstream file;
        if (!response.file.empty()) {
            file.open(response.file, std::ios::binary);
            if (!file) {
                throw_errno(response.file);
            }
        }
        const auto size = file.is_open() ? std::filesystem::file_size(response.file) : response.body.size();
        auto span = apply_range(request_, response, size);
        // Built before HEAD or cut_after shrinks the span, so that Content-Length still gives the
        // full size.
        const auto head = head_of(response, span.size, keep_alive_);
        span.size = request_.method == "HEAD" ? 0 : std::min(span.size, response.cut_after.value_or(span.size));

        if (file.is_open()) {
            co_await write_raw(head);
            co_await write_file(file, span);
        } else {
            co_await write_raw(head + response.body.substr(span.first, span.size));
        }
        // After a cut reply the client still waits for the promised bytes, so the connection must
        // not carry another answer.
        answered_ = !response.cut_after;
    }

    Task<WebSocket> accept_websocket() override {
        // Set before the handshake, which takes the descriptor away from socket_, so that no error
        // reply is tried there afterwards. answered_ stays false, and serve_one gives the
        // connection up.
        answering_ = true;
        websocket_.emplace(co_await accept_link(FileDescriptor(socket_.release()), request_));
        co_return *websocket_;
    }

    // Takes the bytes by value because write holds only a view of them while it is suspended.
    Task<> write_raw(std::string bytes) override {
        answering_ = true;
        co_await write(bytes);
    }

private:
    using Socket = asio::posix::stream_descriptor;

    Task<> ready_for(Socket::wait_type direction) {
        co_await loop::suspend([&](loop::Waker wake) { socket_.async_wait(direction, [wake](auto) { wake(); }); });
    }

    Task<> write(std::string_view bytes) {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which
            // by default ends the process.
            if (const auto count = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
                count >= 0) {
                bytes.remove_prefix(count);
            } else if (errno == EAGAIN) {
                co_await ready_for(Socket::wait_write);
            } else {
                throw ConnectionClosed("the client has gone");
            }
        }
    }

    Task<> write_file(std::ifstream& file, Span span) {
        file.seekg(static_cast<std::streamoff>(span.first));
        for (std::string chunk; span.size > 0; span.size -= chunk.size()) {
            if (!chunk.empty()) {
                co_await ready_for(Socket::wait_write);  // A fast reader must not keep the other connections waiting.
            }
            chunk.resize(std::min<std::uint64_t>(span.size, CHUNK_SIZE));
            // Fails when the file has shrunk since its size was taken. The head is already out, so
            // the connection closes short of its Content-Length.
            if (!file.read(chunk.data(), std::ssize(chunk))) {
                throw Error("couldn't read all of the file to send");
            }
            co_await write(chunk);
        }
    }

    /// Adds what has arrived, if anything, to the unparsed bytes.
    void take_bytes() {
        std::array<char, 64 << 10> bytes;
        if (const auto count = ::recv(socket_.native_handle(), bytes.data(), bytes.size(), 0); count > 0) {
            unparsed_.append(bytes.data(), count);
        } else if (count == 0 || errno != EAGAIN) {
            throw ConnectionClosed("the client has gone");
        }
    }

    /// Gives the parser its next piece: the head, or some of the body.
    Task<> feed(Parser& parser) {
        while (true) {
            boost::system::error_code error = http::error::need_more;
            if (!unparsed_.empty()) {
                // Only what the parser used is erased. Bytes of a following request stay for the
                // next serve_one, which parses them before it waits.
                unparsed_.erase(0, parser.put(asio::buffer(unparsed_), error));
            }
            if (!error) {
                co_return;
            }
            if (error != http::error::need_more || unparsed_.size() > MAX_MESSAGE_SIZE) {
                throw BadRequest(error.message());
            }
            co_await ready_for(Socket::wait_read);
            take_bytes();
        }
    }

    Task<> read_request() {
        // Cleared first, because a refusal goes through respond too, where a previous request's
        // HEAD would strip its body.
        request_ = {};
        Parser parser;
        parser.header_limit(MAX_HEAD_SIZE);
        parser.body_limit(MAX_MESSAGE_SIZE);
        co_await feed(parser);
        // The client may hold its body back until it gets this. It goes through write, not
        // write_raw, so answering_ stays false and a bad body can still be refused.
        if (text::lower(parser.get()[http::field::expect]) == "100-continue") {
            co_await write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        while (!parser.is_done()) {
            co_await feed(parser);
        }
        keep_alive_ = parser.keep_alive();
        request_ = to_request(parser.release());
    }

    Socket socket_;
    std::optional<WebSocket> websocket_;
    std::string unparsed_;
    Request request_;
    bool keep_alive_ = false;
    bool answering_ = false;
    bool answered_ = false;
};

}  // namespace

// The coroutine keeps its own share of the handler, which serve_one only borrows, until the last
// request is done.
Task<> serve_connection(FileDescriptor socket, std::shared_ptr<const Handler> handler) {
    Connection connection(std::move(socket));
    while (co_await connection.serve_one(*handler)) {
    }
}

}  // namespace orvex::net::detail
