#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvex/worker/server.hpp"
#include "orvex/worker/tasks.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::test {

/// Where the real videos and pictures are.
inline const std::filesystem::path SAMPLES = "/usr/share/doc/opencv-doc/examples/data";

/// "tree.avi" declares 444 frames.
inline constexpr int TREE_FRAMES = 68;

/// Tells the frames of a video apart.
double fingerprint(const cv::Mat& image);

/// The fingerprints of a video's frames, as OpenCV alone reads them.
std::vector<double> fingerprints(const std::filesystem::path& video);

/// A real Redis on a loopback port of its own.
class RedisServer {
public:
    RedisServer();

    const redis::Address& address() const { return address_; }
    std::string url() const;

    /// Returns once it answers, on the port that it had.
    void start();
    void kill() { process_.reset(); }

private:
    /// False when the port is taken.
    bool try_start();

    redis::Address address_;
    std::optional<Child> process_;
};

/// Finds one box in each image, which carries the image's "fingerprint". A training reports {"epoch": n} for each of
/// the "epochs" in its named values.
class ScriptedAlgorithm : public RawCodeAlgorithm {
public:
    /// Runs in each operation, to hold it up or make it fail. A training runs it last.
    using Hook = std::function<void(const std::string& operation)>;
    void set_hook(Hook hook);

    /// Makes `operation` throw `message`, once it has succeeded `after` more times.
    void fail(const std::string& operation, const std::string& message, int after = 0);

    /// Each call so far but those of `detect`, as a list of its name and its arguments.
    Json calls() const;
    int detections() const { return detections_; }

    void set_logger(std::shared_ptr<AlgorithmLogger> logger) override { logger_ = std::move(logger); }
    void set_version(const std::string& version) override { record({"set_version", version}); }
    void set(const Json& inference_config) override { record({"set", inference_config}); }
    void load_weights(const Json& weights, const std::string& device) override {
        record({"load_weights", weights, device});
    }
    void to_cpu() override { record(Json::array({"to_cpu"})); }
    void to_gpu() override { record(Json::array({"to_gpu"})); }
    void unload() override { record(Json::array({"unload"})); }
    std::filesystem::path get_code_path() const override { return {}; }
    Json detect(const cv::Mat& image) override;
    void train(const TrainingRequest& request) override;

private:
    void record(const Json& call);
    void run_hook(const std::string& operation) const;

    mutable std::mutex mutex_;
    Hook hook_;
    Json calls_ = Json::array();
    std::atomic<int> detections_ = 0;
    std::shared_ptr<AlgorithmLogger> logger_;
};

/// What runs inside an algorithm container, with SAMPLES as the media folder of both sides.
struct AlgorithmContainer {
    AlgorithmContainer();
    ~AlgorithmContainer() { worker.stop(); }

    RedisServer redis;
    std::shared_ptr<ScriptedAlgorithm> algorithm = std::make_shared<ScriptedAlgorithm>();
    tasks::Worker worker{redis_emitter(redis.address()), SAMPLES};
    TaskApp app{redis.address(), tasks::definitions(worker)};
    std::optional<AlgorithmServer> server{AlgorithmServerOptions{.port = 0, .redis = redis.address()}};
    std::string url = "http://127.0.0.1:" + std::to_string(server->port());
};

}  // namespace orvex::test
