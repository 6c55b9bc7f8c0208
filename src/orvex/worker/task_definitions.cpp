/*
 * Binds the functions of one Worker to the names and parameters under which the queue calls them.
 * An entry's `run` takes the arguments by name out of the JSON, calls the worker and gives back
 * its answer; functions that return nothing go through without_result, which answers null. The
 * captured worker has to outlive the returned list.
 */
#include "orvex/worker/tasks.hpp"

namespace orvex::tasks {
namespace {

/// Turns a task that has no result into one that answers null.
auto without_result(std::invocable<const Json&> auto task) {
    // `task` is captured by copy, since the returned function is called after this one has ended.
    // An exception passes through and becomes the task's failure.
    return [task](const Json& arguments) {
        task(arguments);
        return Json();
    };
}

// The keys are the parameters listed for train_task in `definitions`; a name changed in one place
// has to change in the other.
TrainingRequest to_training_request(const Json& arguments) {
    return {.dataset = json::at(arguments, "dataset"),
            .experiment = json::at(arguments, "experiment"),
            .hyperparameters = json::at(arguments, "hyperparameters"),
            .weights = json::at(arguments, "weights"),
            .kwargs = json::at(arguments, "kwargs")};
}

}  // namespace

std::vector<TaskDefinition> definitions(Worker& worker) {
    using json::at;
    using json::text_at;
    // Pausing and resuming are instant so that a pause queued before a resume also acts before it.
    // Detection and training hold their thread until they are done, so marked instant they would
    // keep the queue waiting.
    std::vector<TaskDefinition> tasks{
        {.name = "set_version_task",
         .parameters = {"version"},
         .run = [&](const Json& given) { return worker.set_version_task(json::to_text(at(given, "version"))); }},
        {.name = "train_task",
         .parameters = {"dataset", "experiment", "hyperparameters", "weights", "kwargs"},
         .run = [&](const Json& given) { return worker.train_task(to_training_request(given)); }},
        {.name = "detect_video_task",
         .parameters = {"video_path"},
         .run = without_result([&](const Json& given) { worker.detect_video_task(text_at(given, "video_path")); })},
        {.name = "start_video_detection_task",
         .parameters = {"video_path"},
         .run = without_result(
             [&](const Json& given) { worker.start_video_detection_task(text_at(given, "video_path")); })},
        {.name = "resume_video_detection_task",
         .run = without_result([&](const Json&) { worker.resume_video_detection_task(); }),
         .is_instant = true},
        {.name = "pause_video_detection_task",
         .run = without_result([&](const Json&) { worker.pause_video_detection_task(); }),
         .is_instant = true},
        {.name = "detect",
         .parameters = {"image_path"},
         .run = [&](const Json& given) { return worker.detect(text_at(given, "image_path")); }},
        {.name = "to_cpu", .run = [&](const Json&) { return worker.to_cpu(); }},
        {.name = "to_gpu", .run = [&](const Json&) { return worker.to_gpu(); }},
        {.name = "load_weights",
         .parameters = {"weights", "device"},
         .run = [&](const Json& given) { return worker.load_weights(at(given, "weights"), text_at(given, "device")); }},
        {.name = "set",
         .parameters = {"inference_config"},
         .run = [&](const Json& given) { return worker.set(at(given, "inference_config")); }},
        {.name = "unload", .run = [&](const Json&) { return worker.unload(); }},
        {.name = "alive", .run = [](const Json&) { return Worker::alive(); }, .is_instant = true},
    };
    for (auto& task : tasks) {
        // The entry "detect" becomes "orvex.computer_vision.object_detection.tasks.detect".
        task.name.insert(0, NAME_PREFIX);
    }
    return tasks;
}

}  // namespace orvex::tasks
