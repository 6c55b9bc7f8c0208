/*
 * Runs HttpRequest against servers started by the tests and checks what is sent, what comes back
 * and when another attempt is made. The handler given to each server plays one kind of platform:
 * one that echoes, answers with a chosen status, cuts its reply short or stays silent. Outcomes
 * are read from the reply or exception, from captured log lines and from the time spent. The login
 * token, the log sink and the clock speed are set through free functions, not on a request, so the
 * order of those calls within a test matters.
 */
#include "orvex/data/user_auth.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/net/server.hpp"
#include "orvex/transport/farewell.hpp"
#include "orvex/transport/http.hpp"

#include "support/support.hpp"

namespace orvex::http {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Answers with the method, target, headers and body as one JSON list, so a test can compare a
// whole request with a single string. The two erased headers depend on the server's address and
// the body's length and would only add noise.
Task<> echo(net::Exchange& exchange) {
    auto request = exchange.request();
    std::erase_if(request.headers,
                  [](auto& field) { return field.first == "host" || field.first == "content-length"; });
    return exchange.respond(net::json_response({request.method, request.target, request.headers, request.body}));
}

TEST(HttpRequest, SendsJsonWithTheCallersHeadersAndTheTokenOfItsMaking) {
    const net::BackgroundServer server(echo);
    EXPECT_EQ(json::dump(HttpRequest(server.url() + "/plain", {.query_fields = {{"a", "b"}}}).get().data),
              R"(["GET", "/plain", [["content-type", "application/json"]], "{}"])");

    // Both header clashes are covered: the token replaces the caller's Authorization, while the
    // caller's Content-Type replaces the default.
    const RequestOptions options{.headers = {{"Authorization", "mine"}, {"X", "1"}, {"Content-Type", "text/json"}},
                                 .data = {{"name", "é"}},
                                 .with_auth = true};
    // Construction alone has to throw, as nothing is sent here. This must stay ahead of the first
    // saved token, or there would be a login to use.
    EXPECT_THAT([&] { HttpRequest(server.url(), options); }, test::throws<AssertionError>("you are not logged in"));

    user_auth::save_authorization_token("anna", "first");
    HttpRequest request(server.url(), options);
    // The request took its token when it was constructed, so a later login doesn't change what it
    // sends.
    user_auth::save_authorization_token("anna", "second");
    EXPECT_EQ(json::dump(request.post().data),
              R"(["POST", "/", [["content-type", "text/json"], ["authorization", "Token first"], ["x", "1"]], )"
              R"("{\"name\": \"\\u00e9\"}"])");
}

TEST(HttpRequest, ReturnsAnyReplyAtOnceWithWhatJsonItHolds) {
    const test::LogCapture log;
    // Each row is a reply body and the data expected from it. Text that doesn't parse, including a
    // string with a byte that isn't UTF-8, becomes an empty object, while a valid null stays null.
    for (const auto& row : std::vector<std::pair<std::string, std::string>>{
             {"", "{}"}, {"<html>", "{}"}, {"\"\xff\"", "{}"}, {"[1,2]", "[1, 2]"}, {"null", "null"}}) {
        const net::BackgroundServer server(
            [&](auto& exchange) { return exchange.respond({.status = 500, .body = row.first}); });
        // Retrying is on, but no statuses were named as worth repeating, so even a 500 is final
        // and nothing is logged.
        const auto [status, data] = HttpRequest(server.url(), {.retry = true}).get();
        EXPECT_EQ(status, 500);
        EXPECT_EQ(json::dump(data), row.second);
    }
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(HttpRequest, FailsOrRetriesWhileThePlatformGivesNoWholeReply) {
    loop::set_clock_speed(1000);
    const test::LogCapture log;
    int attempts = 0;
    const net::BackgroundServer server([&](net::Exchange& exchange) {
        // Attempts 1 to 3 are cut inside the four-byte body and the fourth is whole. The call
        // without retry uses up attempt 1, and the retrying call fails on 2 and 3 and succeeds on
        // 4.
        return exchange.respond({.body = "true", .cut_after = ++attempts < 4 ? std::optional(2) : std::nullopt});
    });

    EXPECT_THAT(
        [&] { HttpRequest(server.url()).get(); },
        test::throws<HttpConnectionException>("connection error. Please check your internet connection and try again"));
    EXPECT_THAT(log.lines(), IsEmpty());

    const auto start = loop::now();
    EXPECT_EQ(HttpRequest(server.url(), {.retry = true, .retry_interval = Seconds(2.5)}).get().data, true);
    // Two failed attempts mean two waits of 2.5 seconds, measured on the loop's own clock.
    EXPECT_GE(loop::now() - start, Seconds(5));
    // Each line says where it went and why.
    const auto line = testing::AllOf(
        testing::StartsWith("error: connection error. Retrying in 2.5 seconds... (" + server.url() + ": "),
        testing::HasSubstr("closed"));
    EXPECT_THAT(log.lines(), ElementsAre(line, line));
}

TEST(HttpRequest, RepeatsTheStatusesItIsToldToAndReturnsTheNextReply) {
    loop::set_clock_speed(1000);
    const test::LogCapture log;
    // The first 503 goes to the call without retry. The second call gets 429, waits, then gets
    // 400, which the predicate rejects, so it is returned. The last 503 stays unused unless a
    // retry too many is made.
    const std::vector statuses{503, 429, 400, 503};
    std::size_t replies = 0;
    const net::BackgroundServer server(
        [&](net::Exchange& exchange) { return exchange.respond({.status = statuses.at(replies++)}); });
    const auto passing = [](int status) { return status >= 500 || status == 429; };

    EXPECT_EQ(HttpRequest(server.url(), {.retry_statuses = passing}).get().status_code, 503) << "without retry";
    EXPECT_EQ(
        HttpRequest(server.url(), {.retry = true, .retry_statuses = passing, .name = "the call"}).get().status_code,
        400);
    EXPECT_THAT(log.lines(),
                ElementsAre("error: the platform answered the call with status 429. Retrying in 5 seconds..."));
}

TEST(HttpRequest, AnInterruptEndsTheRetries) {
    // The handler finishes without responding, which the client sees as a connection error.
    const net::BackgroundServer server([](net::Exchange&) -> Task<> { co_return; });
    std::string logged;
    // The interrupt is raised from within the logging of the first failure, so it is pending when
    // the wait for the next attempt is due. A second attempt that failed would add its message to
    // the same string.
    const auto previous = log::set_sink([&](const log::Line& line) {
        logged += line.message;
        interrupt::request();
    });
    EXPECT_THROW(HttpRequest(server.url(), {.retry = true}).post(), KeyboardInterrupt);
    log::set_sink(previous);
    EXPECT_THAT(logged, testing::StartsWith("connection error. Retrying in 5 seconds... (" + server.url() + ": "));
}

TEST(HttpRequest, AFarewellEndsTheRetriesAndTheAttemptsAtItsDeadline) {
    static constexpr Seconds LIMIT{1};
    net::BackgroundServer unreachable(echo);
    unreachable.set_reachable(false);
    // The waker is dropped, so this handler is never resumed and its client waits for a reply that
    // won't come.
    const net::BackgroundServer silent([](net::Exchange&) -> Task<> { return loop::suspend([](loop::Waker) {}); });
    const net::BackgroundServer busy([](net::Exchange& exchange) { return exchange.respond({.status = 503}); });
    // Its third attempt can't be answered before the deadline.
    const net::BackgroundServer slow([](net::Exchange& exchange) -> Task<> {
        // With 0.3 s an answer and 0.1 s between attempts, replies arrive at about 0.3 and 0.7 s.
        // The third attempt starts near 0.8 s and would need until 1.1 s, past the limit of 1 s.
        co_await loop::sleep(LIMIT * 0.3);
        co_await exchange.respond({.status = 503});
    });

    for (const auto& url : {unreachable.url(), silent.url(), busy.url(), slow.url()}) {
        const farewell::Scope farewell(LIMIT);
        HttpRequest request(
            url, {.retry = true, .retry_interval = Seconds(0.1), .retry_statuses = [](int) { return true; }});
        // The request already exists when the farewell begins, so the deadline has to reach
        // requests made before it.
        farewell::begin();
        const auto start = std::chrono::steady_clock::now();
        // These two servers have answered at least once by the deadline, so there is a reply to
        // return. The other two give none, which leaves TimeUp as the outcome.
        if (url == busy.url() || url == slow.url()) {
            EXPECT_EQ(request.post().status_code, 503) << "the last reply, however the deadline cuts the retries";
        } else {
            EXPECT_THAT([&] { request.post(); }, test::throws<farewell::TimeUp>()) << url;
        }
        const Seconds spent = std::chrono::steady_clock::now() - start;
        // The lower bound shows that retries weren't given up early, with some room for stopping
        // just short of the deadline.
        EXPECT_GT(spent, LIMIT * 0.8) << url;
        // Without the deadline the silent server would hold an attempt for the stall limit, a minute, and the others
        // would be retried without end. A loaded machine may add a good part of a second to the deadline.
        EXPECT_LT(spent, LIMIT * 10) << url;
    }
}

}  // namespace
}  // namespace orvex::http
