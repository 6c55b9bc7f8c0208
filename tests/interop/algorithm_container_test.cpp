/*
 * Pairs this project's client, worker and server with a Python script that plays the other side,
 * to show that both speak the same Celery and Socket.IO protocols. The script's first argument
 * selects its role and the second, where needed, says what to connect to.
 */
#include "support/algorithm_container.hpp"

#include "orvex/detection/algorithm.hpp"

namespace orvex {
namespace {

std::vector<std::string> peer(const std::string& role, const std::string& address = "") {
    return {test::python(), "-B", test::source_file("tests/interop/algorithm_container_peer.py"), role, address};
}

void expect_success(const std::vector<std::string>& command) {
    const auto finished = test::run(command);
    EXPECT_EQ(finished.status, 0) << finished.err;
}

TEST(Celery, CallsOurTasksByName) {
    const test::AlgorithmContainer container;
    // The failure is set up before the client runs, so it meets a failing task as well.
    container.algorithm->fail("train", "diverged");
    expect_success(peer("celery_client", container.redis.url()));
}

TEST(Celery, RunsTheTasksOfOurServer) {
    const test::RedisServer redis;
    // No worker of our own is started here, so the Python one has to run what the server queues.
    const AlgorithmServer server({.port = 0, .redis = redis.address()});
    const test::Child worker(peer("celery_worker", redis.url()));
    ObjectDetectionAlgorithm algorithm("", "", "boxes", "http://127.0.0.1:" + std::to_string(server.port()), false, "");
    EXPECT_THAT([&] { algorithm.set({{"size", 3}}); }, test::throws<AlgorithmConfigError>("{'size': 3} won't do"));
}

TEST(PythonSocketIo, HearsOurWorkerThroughOurServerAndThroughItsOwn) {
    test::AlgorithmContainer container;
    container.worker.load_weights("", "cpu");
    container.worker.to_cpu();
    expect_success(peer("socketio_client", container.url));

    test::Child listener(peer("socketio_listener", container.redis.url()));
    // Waits for the listener's first line before any metrics are sent.
    listener.first_line();
    EXPECT_TRUE(test::eventually([&] {
        // Training is repeated until the listener has heard it, as events sent before it
        // subscribed may be lost.
        container.worker.train_task({.kwargs = {{"epochs", 1}}});
        return listener.out().find(R"(new_metrics {'epoch': 0})") != std::string::npos;
    })) << listener.err();
}

TEST(PythonSocketIo, ServesOurClient) {
    const test::Child server(peer("socketio_server"));
    ObjectDetectionAlgorithm algorithm("", "", "boxes", "http://127.0.0.1:" + server.first_line(), false, "");
    const auto next = algorithm.train({.dataset = "cats", .experiment = "first"});
    // The metrics echo the request as it arrived, with the fields left unset as empty objects or
    // strings.
    EXPECT_EQ(json::dump(next().value()),
              R"({"dataset": "cats", "experiment": "first", "hyperparameters": {}, "weights": "", "kwargs": {}})");
    EXPECT_FALSE(next());

    test::set_variable("ORVEX_MEDIA_FOLDER", test::SAMPLES);
    const auto frame = algorithm.detect(Video("tree.avi"));
    for (int count = 0; count < test::TREE_FRAMES; ++count) {
        ASSERT_TRUE(frame()) << "frame " << count;
    }
    // After the 68 frames the stream must end normally.
    EXPECT_FALSE(frame());
}

}  // namespace
}  // namespace orvex
