#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "orvex/vision/algorithm_object.hpp"
#include "orvex/vision/computer_vision_api.hpp"

namespace orvex {

/// The class `Algorithm` of a folder's algorithm.py, run by the embedded interpreter; see docs/algorithms.md.
///
/// What the code raises arrives as a `python::PythonError` with the code's own text. On the main thread an interrupt
/// ends the code that is running, and the operation throws KeyboardInterrupt.
///
/// Python's imports belong to the whole process, so they serve the algorithm that was loaded last. An earlier one that
/// is still running keeps the modules that it has, and the later one never sees them.
class PythonAlgorithm final : public RawCodeAlgorithm {
public:
    /// Loads the code afresh and builds its object. `code_path` stands in for the installed code, and then a version
    /// need not be installed either.
    explicit PythonAlgorithm(ComputerVisionAPI api, const std::optional<std::filesystem::path>& code_path = {});
    ~PythonAlgorithm() override;

    void set_logger(std::shared_ptr<AlgorithmLogger> logger) override;
    void set_version(const std::string& version) override;
    std::filesystem::path get_code_path() const override { return code_path_; }

    void set(const Json& inference_config) override;
    void load_weights(const Json& weights, const std::string& device) override;
    void to_cpu() override;
    void to_gpu() override;

    /// The code sees the pixels themselves, not a copy.
    Json detect(const cv::Mat& image) override;

    /// Throws TrainingStopped when `unload` or `close` has ended it.
    void train(const TrainingRequest& request) override;

    /// Does nothing when nothing has been loaded since the last time. A training that is under way is told to stop,
    /// and unloads at its end; this call doesn't wait for that, and until then the others fail.
    void unload() override;

    /// Tells a training to stop, and lets go of the code once no call is running it. From now on `unload` and `close`
    /// do nothing, and the other operations fail.
    void close();

private:
    class Instance;

    std::shared_ptr<Instance> instance() const;
    std::shared_ptr<Instance> open_instance() const;

    std::filesystem::path code_path_;
    bool is_installed_;
    mutable std::mutex mutex_;
    std::shared_ptr<Instance> instance_;
};

}  // namespace orvex
