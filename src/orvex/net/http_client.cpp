/*
 * Runs HTTP calls in a blocking and a coroutine form over the same kind of transfer. Opening waits
 * for the head and wraps the transfer in a stream. Each read then waits for a piece and takes it,
 * and an empty piece is the end at which the whole-reply functions stop.
 */
#include "orvex/net/http_client.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "orvex/net/detail/curl_transfer.hpp"

namespace orvex::net {

using detail::CurlMulti;
using detail::CurlTransfer;

std::optional<std::string_view> find_field(const HttpFields& fields, std::string_view name) {
    // The comparison is case-sensitive, and the result points into `fields`, so it must not
    // outlive them.
    const auto found = std::ranges::find(fields, name, &HttpFields::value_type::first);
    return found == fields.end() ? std::nullopt : std::optional<std::string_view>(found->second);
}

const ReplyHead& ReplyStream::head() const {
    return transfer_->head();
}

std::string_view ReplyStream::read() {
    transfer_->wait(/*for_head=*/false);
    return transfer_->take_piece();
}

Task<std::string_view> ReplyStream::async_read() {
    co_await transfer_->async_wait(/*for_head=*/false);
    co_return transfer_->take_piece();
}

HttpClient::HttpClient() : multi_(std::make_shared<CurlMulti>()) {}

ReplyStream HttpClient::open(HttpCall call) {
    auto transfer = std::make_shared<CurlTransfer>(multi_, std::move(call));
    transfer->wait(/*for_head=*/true);
    return ReplyStream(std::move(transfer));
}

WholeReply HttpClient::send(HttpCall call) {
    auto stream = open(std::move(call));
    WholeReply reply{stream.head()};
    // Each piece is appended before the next read, which ends its life.
    for (auto piece = stream.read(); !piece.empty(); piece = stream.read()) {
        reply.body += piece;
    }
    return reply;
}

Task<ReplyStream> async_open(HttpCall call) {
    // Made at a thread's first call and shared by its later ones.
    thread_local const auto multi = std::make_shared<CurlMulti>();
    auto transfer = std::make_shared<CurlTransfer>(multi, std::move(call));
    co_await transfer->async_wait(/*for_head=*/true);
    co_return ReplyStream(std::move(transfer));
}

Task<WholeReply> async_send(HttpCall call) {
    auto stream = co_await async_open(std::move(call));
    WholeReply reply{stream.head()};
    for (auto piece = co_await stream.async_read(); !piece.empty(); piece = co_await stream.async_read()) {
        reply.body += piece;
    }
    co_return reply;
}

std::string percent_encode(std::string_view text) {
    constexpr std::string_view UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string encoded;
    for (const char byte : text) {
        // "%" is encoded too, unlike in `sendable`, so text must pass through only once: "a%20"
        // would become "a%2520".
        if (UNRESERVED.find(byte) != std::string_view::npos) {
            encoded += byte;
        } else {
            // Without the cast, a byte above 0x7F would count as negative where `char` is signed.
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(byte));
        }
    }
    return encoded;
}

}  // namespace orvex::net
