#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/vision/algorithm_object.hpp"
#include "orvex/worker/task_app.hpp"
#include "orvex/worker/websocket_logger.hpp"

/// The worker side of an algorithm container.
namespace orvex::tasks {

/// In the queue, a task is named by this and the name of its function.
inline constexpr std::string_view NAME_PREFIX = "orvex.computer_vision.object_detection.tasks.";

/// The folder that ORVEX_INPUTS_FOLDER names.
std::string configured_inputs_folder();

/// The state of one worker, and the tasks that act on it. Any thread may call, and each task holds its thread until
/// it is done. Nothing here writes to the log.
class Worker {
public:
    /// Paths of images and videos are appended to `inputs_folder`. One that leads out of it names no file.
    Worker(Emitter sio, std::string inputs_folder);

    /// Installs the algorithm and hands it the logger. It inherits the state that a predecessor left.
    void deploy(std::shared_ptr<RawCodeAlgorithm> algorithm);

    /// The control tasks run one at a time, and answer {"status": "ok"} or {"error": text}.
    Json set_version_task(const std::string& version);
    Json set(const Json& inference_config);
    Json load_weights(const Json& weights, const std::string& device);
    Json to_cpu();
    Json to_gpu();
    Json unload();

    /// The detections, or {"error": text}.
    Json detect(const std::string& image_path);

    /// Emits "finished_training" after the training, or throws what it threw.
    Json train_task(const TrainingRequest& request);

    static Json alive();

    /// Emits "detected" for each frame while the algorithm stays placed, and then "video_ended" or "error_ocurred".
    void detect_video_task(const std::string& video_path);

    /// Ends an earlier paced detection, emits "video_loaded" and then, whenever not paused, "detected" for each frame,
    /// and "video_exhausted" after the last. Runs on past it, until a later start or an error, which it emits.
    void start_video_detection_task(const std::string& video_path);
    void pause_video_detection_task();
    void resume_video_detection_task();

    /// Ends the video tasks, those to come included, at their next frame.
    void stop();

private:
    static constexpr const char* NOT_PLACED =
        "you have to send the algorithm to the cpu or gpu before calling detect().";

    std::shared_ptr<RawCodeAlgorithm> algorithm() const;
    bool is_input(std::string_view path) const;
    Json place(std::string_view device, void (AlgorithmObject::*operation)());

    bool accepts_video(const std::string& video_path);
    void run_paced_detection(const std::string& video_path, std::uint64_t turn);
    bool wait_for_frame(bool has_frame, std::uint64_t turn);
    void set_detecting(bool detecting);

    const std::shared_ptr<ObjectDetectionWebsocketLogger> logger_;
    const std::string inputs_folder_;

    mutable std::mutex algorithm_mutex_;
    std::shared_ptr<RawCodeAlgorithm> algorithm_;

    std::mutex control_mutex_;
    bool loaded_weights_ = false;
    std::atomic<bool> loaded_ = false;

    /// Held by the one paced detection that runs.
    std::mutex paced_mutex_;
    std::mutex pace_mutex_;
    std::condition_variable pace_changed_;
    /// Counts the starts. A paced detection goes on only while its own is the latest.
    std::uint64_t latest_turn_ = 0;
    bool detecting_ = false;
    std::atomic<bool> stopped_ = false;
};

/// The tasks of `worker` as the queue calls them. They refer to it.
std::vector<TaskDefinition> definitions(Worker& worker);

}  // namespace orvex::tasks
