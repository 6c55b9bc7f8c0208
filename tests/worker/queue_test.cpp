/*
 * Tests the path of a task through Redis, from parsing the server's address, through a client and
 * an app that share a task list, to the HTTP and Socket.IO server in front of an algorithm. Most
 * cases feed in something malformed or take Redis away, then check that an error is answered and
 * that later work still succeeds. Channels carry results from callbacks back to the test, which
 * blocks on them.
 */
#include <fmt/core.h>

#include "orvex/loop/channel.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/net/socketio_client.hpp"
#include "orvex/worker/task_client.hpp"

#include "support/algorithm_container.hpp"

namespace orvex {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

/// The status and the body.
std::string request(const std::string& url, const std::string& body = "", const std::string& method = "POST") {
    const auto reply = net::HttpClient().send({.method = method, .url = url, .body = body});
    return fmt::format("{} {}", reply.status, reply.body);
}

TEST(RedisAddress, IsReadFromAUrl) {
    // Only the first pair is spelled out, since it gives the list its element type. The port falls
    // back to 6379 and the database to 0, also when the path is a bare slash.
    for (const auto& [url, expected] : {std::pair{"redis://cache:7000/2", "cache 7000 2"},
                                        {"redis://cache", "cache 6379 0"},
                                        {"redis://10.0.0.1:1/", "10.0.0.1 1 0"}}) {
        const auto address = redis::parse_url(url);
        EXPECT_EQ(fmt::format("{} {} {}", address.host, address.port, address.database), expected);
    }
    // In turn: empty, wrong scheme, no host, a port that isn't a number, a port above 65535, and a
    // password. The matcher makes sure the error text doesn't repeat that password.
    for (const auto* url : {"", "http://a", "redis://", "redis://a:b", "redis://a:70000", "redis://:secret@a:1"}) {
        EXPECT_THAT([&] { redis::parse_url(url); }, test::throws<RedisError>(Not(HasSubstr("secret")))) << url;
    }
}

TEST(TaskApp, AnswersWhatItCannotRunAndGoesOn) {
    const test::RedisServer redis;
    // The second task returns a string that isn't valid UTF-8, so it runs but its result can't be
    // written as JSON.
    const TaskApp app(redis.address(), {{.name = "echo", .parameters = {"a"}, .run = [](const Json& a) { return a; }},
                                        {.name = "bytes", .run = [](const Json&) { return Json("\xff"); }}});
    // Declared before the client, so it is destroyed after it and the callbacks don't outlive what
    // they push to.
    Channel<messages::TaskResult> results;
    TaskClient client(redis.address(), [](const messages::SocketEvent&) {});
    const auto run = [&](const std::string& name, const Json& kwargs) {
        client.start(name, kwargs, [&](messages::TaskResult result) { results.push(std::move(result)); });
        const auto result = *results.take();
        return result.failure ? result.failure->type + ": " + result.failure->message : json::dump(result.value);
    };

    redis::Client other(redis.address());
    // Neither entry is a usable task: one isn't JSON and the other has little but a numeric id.
    // They are queued ahead of the real calls, so the answers below show that the app got past
    // them.
    other.command({"LPUSH", messages::TASK_LIST, "{", R"({"headers": {"id": 7}})"});
    other.command({"PUBLISH", messages::EVENT_CHANNEL, "\x80\x04"});
    EXPECT_EQ(run("nothing", Json::object()), "RuntimeError: there is no task named nothing.");
    // Here "a" is missing as well as "b" being unknown; the next call has "a" and fails on the
    // extra name alone.
    EXPECT_THAT(run("echo", {{"b", 1}}), StartsWith("TypeError"));
    EXPECT_THAT(run("echo", {{"a", 1}, {"b", 1}}), StartsWith("TypeError"));
    EXPECT_THAT(run("echo", "no mapping"), HasSubstr("mapping of arguments"));
    EXPECT_THAT(run("bytes", Json::object()), StartsWith("RuntimeError"));
    EXPECT_EQ(run("echo", {{"a", "é"}}), R"({"a": "\u00e9"})");

    // Redis drops a list once it is empty, so any key left here is leftover data. It is polled
    // because the cleanup may finish after the result has arrived.
    EXPECT_TRUE(test::eventually([&] { return other.command({"KEYS", "*"}).empty(); })) << "results pile up";
}

TEST(AlgorithmServer, RefusesRequestsThatPairWithNoTask) {
    const test::AlgorithmContainer container;
    EXPECT_THAT(request(container.url + "/alive"), StartsWith(R"(404 {"error")"));
    EXPECT_THAT(request(container.url + "/unload", "", "GET"), StartsWith(R"(405 {"error")"));
    EXPECT_THAT(request(container.url + "/set", "{"), StartsWith(R"(400 {"error")"));
    EXPECT_THAT(request(container.url + "/load_weights", R"({"weights": ""})"), StartsWith(R"(400 {"error")"));
    EXPECT_THAT(request(container.url + "/detect", R"({"image": 7})"), StartsWith(R"(500 {"error")"));
    // None of the refusals above, not even the 500, may have reached the algorithm.
    EXPECT_TRUE(container.algorithm->calls().empty());

    Channel<Json> errors;
    net::socketio::Client sio;
    // The handler is registered before connecting, so the error can't arrive with nobody
    // listening.
    sio.on("error_ocurred", [&](const Json& message) { errors.push(message); });
    sio.connect(container.url);
    sio.emit("detect_video");
    EXPECT_EQ(*errors.take(), R"(detect_video needs a value for "video".)");
}

TEST(AlgorithmServer, AnswersWithErrorsWhileRedisIsGoneAndRecovers) {
    // Both channels are declared before the container and so outlive it, as the hook refers to
    // them. One reports that a call is inside the algorithm, and the other holds it there.
    Channel<int> entered;
    Channel<int> gate;
    test::AlgorithmContainer container;
    const auto set = [&] { return request(container.url + "/set", R"({"inference_config": {}})"); };
    container.algorithm->set_hook([&](const std::string&) {
        entered.push(0);
        gate.take();
    });

    auto under_way = std::async(std::launch::async, set);
    // Waits until the task is really running, so that Redis goes away in the middle of it and not
    // before it was queued.
    entered.take();
    container.redis.kill();
    EXPECT_THAT(under_way.get(), StartsWith(R"(500 {"error": "redis at)"));
    EXPECT_THAT(set(), StartsWith(R"(500 {"error": "redis at)"));
    container.algorithm->set_hook({});
    // Closing the gate releases the call still held in the hook. The hook is removed first, so
    // later calls don't signal or wait.
    gate.close();

    container.redis.start();
    // Reconnecting takes a while after the restart, so the request is repeated until it succeeds.
    EXPECT_TRUE(test::eventually([&] { return set() == R"(200 {"status": "ok"})"; }));
}

}  // namespace
}  // namespace orvex
