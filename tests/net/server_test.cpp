/*
 * Starts real servers inside the test process and checks what HttpClient and WebSocket get back
 * from them. The HTTP tests use a BackgroundServer, which lets them make plain blocking calls,
 * while the handshake test runs its server and its connections on one loop through
 * loop::run_until_complete. Failures are checked by status, log line or exception.
 */
#include "orvex/net/server.hpp"

#include "support/support.hpp"

namespace orvex::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(Server, ServesRangesOfAFile) {
    const auto file = test::write_file("digits", "0123456789");
    const BackgroundServer server([&](Exchange& exchange) { return exchange.respond({.file = file}); });
    // Both ends of a range are inclusive, and an end past the file is clipped: of ten bytes, 8-99
    // gives 8-9. A start at the size leaves nothing to send, hence 416, while a backward or a
    // multiple range is ignored and the whole file sent with 200.
    const struct {
        const char* range;
        int status;
        const char* body;
        const char* content_range;
    } cases[] = {
        {"bytes=7-", 206, "789", "bytes 7-9/10"},  {"bytes=2-3", 206, "23", "bytes 2-3/10"},
        {"bytes=8-99", 206, "89", "bytes 8-9/10"}, {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},      {"bytes=5-2", 200, "0123456789", ""},
        {"bytes=0-1,4-5", 200, "0123456789", ""},
    };
    HttpClient client;
    for (const auto& [range, status, body, content_range] : cases) {
        const auto reply = client.send({.url = server.url(), .headers = {{"Range", range}}});
        EXPECT_EQ(reply.status, status) << range;
        EXPECT_EQ(reply.body, body) << range;
        EXPECT_EQ(reply.header("content-range").value_or(""), content_range);
    }
}

TEST(Server, TakesLargeBodiesAndOutlivesBadRequestsAndFailingHandlers) {
    const test::LogCapture log;
    const BackgroundServer server([](Exchange& exchange) {
        const Request& request = exchange.request();
        if (request.path() != "/a b") {
            throw Error("broken");
        }
        return exchange.respond({.body = request.parameter("q").value_or("") + request.body});
    });
    HttpClient client;
    EXPECT_EQ(client.send({.url = server.url()}).status, 500);
    EXPECT_EQ(client.send({.method = "NO METHOD", .url = server.url()}).status, 400);
    EXPECT_THAT(log.lines(), testing::ElementsAre("dated_error: a request failed: broken"));

    const std::string body(5 << 20, 'x');
    // The path is decoded before the handler compares it, `qq` must not be taken for `q`, and a
    // percent sign without digits stays as it is, so `%2F%` becomes `/%`.
    EXPECT_TRUE(client.send({.method = "POST", .url = server.url() + "/a%20b?qq=0&q=%2F%", .body = body}).body ==
                "/%" + body);
    EXPECT_THAT([&] { Server({}, {.port = server.port()}); }, test::throws<Error>(HasSubstr("already in use")));
}

TEST(WebSocket, AHandshakeCanBeRefusedOrGivenUp) {
    const Server server([](Exchange& exchange) -> Task<> {
        // An hour is far beyond the 50 ms that the client allows below, so only the timeout can
        // end that handshake.
        co_await loop::sleep(exchange.request().path() == "/silent" ? 1h : 0h);
        co_await exchange.respond({.status = 403});
    });
    EXPECT_THAT([&] { loop::run_until_complete(WebSocket::connect(server.url("ws"))); },
                test::throws<TransferError>(HasSubstr("status 403")));
    EXPECT_THROW(loop::run_until_complete(loop::with_timeout(WebSocket::connect(server.url("ws") + "/silent"), 50ms)),
                 TimeoutError);
    for (const char* url : {"http://127.0.0.1/", "ws://", "ws://host:port/", "127.0.0.1"}) {
        EXPECT_THROW(loop::run_until_complete(WebSocket::connect(url)), TransferError) << url;
    }
}

}  // namespace
}  // namespace orvex::net
