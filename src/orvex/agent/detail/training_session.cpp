/*
 * Takes one experiment from its START arguments to its end. `bring_up` posts the started notice,
 * reads the plan, has `prepare` install the algorithm and then fetch and translate the dataset,
 * and schedules `run_training`, which calls the subfield's `start_training` and reports what it
 * throws. The plan is moved along that path with its hold on the layout. Notices to the platform
 * are blocking HTTP posts, built by `notice` from the project, key and experiment ids; those that
 * carry a body are retried while the platform is in trouble.
 */
#include "orvex/agent/detail/training_session.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/text.hpp"
#include "orvex/client/installer.hpp"
#include "orvex/data/algorithms.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/platform/connector.hpp"
#include "orvex/platform/constants.hpp"
#include "orvex/system/system.hpp"
#include "orvex/vision/errors.hpp"

namespace orvex::machines::detail {
namespace {

// Matched as case-sensitive substrings: "CUDA out of memory" is caught by the first, "Out of
// memory" by none.
constexpr std::array<std::string_view, 3> OUT_OF_MEMORY_TEXTS{
    "out of memory",
    "CUDNN_STATUS_NOT_SUPPORTED",
    "CUDNN_STATUS_NOT_INITIALIZED",
};

bool is_out_of_memory(std::string_view message) {
    return std::ranges::any_of(OUT_OF_MEMORY_TEXTS, [&](auto sign) { return message.find(sign) != message.npos; });
}

/// The platform is overloaded or failing for now, so it may well take the same post later.
bool is_passing_trouble(int status_code) {
    // 503 and 429 give true; 404 gives false, so that post is not repeated.
    return status_code >= 500 || status_code == 429;
}

Json value_or(const Json& object, std::string_view key, const Json& fallback) {
    const auto* value = json::find(object, key);
    return value != nullptr ? *value : fallback;
}

/// Brought into the range that both a timer and an `int` can hold; NaN counts as zero.
double amount_at(const Json& object, std::string_view key) {
    // The order of the arguments to `std::max` matters: a comparison with NaN is false, so the
    // first one, 0.0, is returned. -5 becomes 0 and 1e12 becomes 2147483647, which keeps the later
    // cast to `int` in range.
    return std::min<double>(std::max(0.0, json::number_at(object, key)), std::numeric_limits<int>::max());
}

/// `mapping` with a list of {"key", "value"} laid over it.
Json with_items(Json mapping, const Json& items) {
    for (const auto& item : items) {
        // A later item replaces an earlier one with the same key, and replaces the mapping's own
        // value.
        mapping[json::to_text(json::at(item, "key"))] = json::at(item, "value");
    }
    return mapping;
}

/// A cloud machine deletes itself.
void delete_cloud_machine() {
    if (system::is_inside_gcloud_vm()) {
        system::delete_gcloud_vm();
    }
}

std::string label_format_of(const std::string& algorithm_name) {
    const auto record = algorithms::get(algorithm_name);
    if (!record) {
        throw KeyError(fmt::format("the algorithm {} has no record on this machine", algorithm_name));
    }
    return record->label_format;
}

}  // namespace

TrainingPlan read_training_plan(const Json& session_args) {
    TrainingPlan plan;
    plan.update_interval = Seconds(amount_at(session_args, "update_interval"));
    plan.parallel_files_count = static_cast<int>(amount_at(session_args, "download_parallel_files_count"));
    plan.algorithm = read_algorithm_choice(session_args);
    plan.request.dataset = json::at(session_args, "dataset");
    // Optional, unlike the arguments read with `json::at`: a missing id stays null and is passed
    // on as null to the installers.
    plan.dataset_id = value_or(session_args, "dataset_id", nullptr);
    plan.classes = value_or(session_args, "classes", nullptr);
    plan.request.experiment = json::at(session_args, "experiment");
    plan.request.weights = json::at(session_args, "weights");

    const auto& setup = json::list_at(session_args, "setup");
    const auto& hyperparameters = json::list_at(session_args, "hyperparameters");
    // The default goes in first, so a setup item {"key": "convert_to_tfjs", "value": true} turns
    // its false into true.
    plan.request.kwargs = with_items({{"convert_to_tfjs", value_or(session_args, "convert_to_tfjs", false)}}, setup);
    plan.request.hyperparameters = with_items(Json::object(), hyperparameters);
    return plan;
}

void train_until_done_or_stopped(RawCodeAlgorithm& algorithm, const TrainingRequest& request) {
    // Returning normally after a stop lets `OCRTrainingSession::train` go on to the finished
    // notice and `leave_cloud_machine`, the same as after a training that ran to its end.
    try {
        algorithm.train(request);
    } catch (const TrainingStopped&) {
        // The platform gets the finished notice after a STOP, however soon the training gives way.
    }
}

bool unless_interrupted(const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const KeyboardInterrupt&) {
        if (interrupt::terminating()) {
            throw;
        }
        return false;
    }
}

TrainingSession::TrainingSession(SessionSetup setup, Subfield subfield)
    : MachineSession(std::move(setup), std::string(TRAINING_PREFIX)), subfield_(std::move(subfield)) {}

Task<> TrainingSession::stop(std::string /*channel_name*/) {
    wind_down();
    // The callback frees the machine before the blocking post, so a slow or failing platform can't
    // keep it occupied. The caller must hold the session, since the callback drops the client's
    // reference to it.
    callbacks().session_stopped_callback();
    unless_time_is_up("post the stopped notice", [this] { post_notice("stopped"); });
    co_return;
}

RawCodeAlgorithm& TrainingSession::algorithm_for(TrainingRequest& request) const {
    auto& algorithm = as<RawCodeAlgorithm>(*algorithm_);
    request.kwargs["code_path"] = algorithm.get_code_path().string();
    return algorithm;
}

ExperimentIdentity TrainingSession::identity() const {
    return {.token = user_auth::get_authorization_token(),
            .project_id = setup().project_id,
            .key = setup().key,
            .experiment_id = experiment_id()};
}

void TrainingSession::post_metrics_update(Json metrics) const {
    deliver_notice("metrics/update", envelopes::notice(address({}), constants::METRICS_UPDATE, std::move(metrics)));
}

void TrainingSession::notify_experiment_finished() const {
    post_notice("finished");
    if (system::is_inside_gcloud_vm()) {
        log::dated("notified that experiment finished successfully");
    }
}

std::exception_ptr TrainingSession::handle_training_failure(const std::exception& failure,
                                                            const std::function<void()>& close_logger) {
    const auto message = text::to_valid_utf8(failure.what());
    log::error(message);
    if (is_out_of_memory(message)) {
        attempt("recover from running out of memory", [&] {
            deliver_notice("memory/out", envelopes::notice(address({}), constants::OUT_OF_MEMORY, message));
            close_logger();
            algorithm_->unload();
            client_->close();
        });
    }
    // The type tells `report` that the failure is in the log already, so the requester gets it
    // without a second entry.
    return std::make_exception_ptr(LoggedFailure(message));
}

const Json& TrainingSession::experiment_id() const {
    return json::at(setup().session_args, "experiment_id");
}

Address TrainingSession::address(std::string channel_name) const {
    return {.subfield = subfield_.name,
            .namespace_ = constants::TRAINING_SESSION,
            .experiment_id = experiment_id(),
            .channel_name = std::move(channel_name)};
}

Task<> TrainingSession::bring_up(std::string channel_name) {
    // Goes out before the arguments are read, so an experiment whose START lacks an argument is
    // still announced; the error then reaches the requester through `start`.
    post_notice("started");
    auto plan = read_training_plan(setup().session_args);
    client_.emplace(ClientOptions{.remote = true});
    plan.layout = co_await prepare(plan, remote(channel_name));

    // Nothing suspends after `prepare`, so a stop on the loop's thread can't slip in before the
    // training is scheduled, and no further `leave_if_stopped` is needed.
    algorithm_ = client_->get(plan.algorithm.name, plan.algorithm.version);
    running_ = true;
    callbacks().session_started_callback();
    schedule(run_training(std::move(plan), std::move(channel_name)));
}

Task<setup::LayoutHold> TrainingSession::prepare(const TrainingPlan& plan, Remote requester) {
    Json args{
        {"algorithm_name", plan.algorithm.name},
        {"version", plan.algorithm.version},
        {"project_id", setup().project_id},
        {"dataset", plan.request.dataset},
        {"dataset_id", plan.dataset_id},
        {"classes", plan.classes},
        {"weights", Json::array({plan.request.weights})},
        {"field_path_name", "computer-vision"},
        {"subfield_path_name", subfield_.path_name},
    };

    AlgorithmInstaller algorithm(args, {.remote = requester, .retry = true, .zip_weights = subfield_.zip_weights});
    co_await algorithm.install();
    // From here a stop leaves the release to the start, which waits for the cancelled preparation
    // first. Before this line `wind_down` releases at once.
    installing_ = true;
    co_await wait_for(algorithm, &AlgorithmInstaller::installing);
    // Comes after the wait, since the lookup throws when the algorithm has no record on the
    // machine.
    args["label_format"] = label_format_of(plan.algorithm.name);

    setup::DatasetInstaller dataset(
        args, {.remote = requester, .retry = true, .parallel_files_count = plan.parallel_files_count});
    co_await dataset.install();
    co_await wait_for(dataset, &setup::DatasetInstaller::installing);

    setup::DatasetTranslator translator(args, {.remote = requester, .retry = true});
    co_await translator.translate();
    co_await wait_for(translator, &setup::DatasetTranslator::translating);
    // Reached when no wait threw. A stop during one has cleared the flag already, in `wind_down`.
    installing_ = false;
    co_return translator.take_layout_hold();
}

Task<> TrainingSession::run_training(TrainingPlan plan, std::string channel_name) {
    if (const auto failure = co_await loop::failure_of(start_training(std::move(plan)))) {
        co_await report(failure, std::move(channel_name));
    }
    // `OCRTrainingSession` sets this after the finished notice has gone out, so there a failed
    // training keeps its machine.
    if (cloud_machine_left_) {
        delete_cloud_machine();
    }
}

http::HttpRequest TrainingSession::notice(const std::string& name, Json body, http::RequestOptions options) const {
    const auto project = json::to_text(setup().project_id);
    const auto key = json::to_text(setup().key);
    const auto experiment = json::to_text(experiment_id());
    // The notice "started" for project 7, key k and experiment 3 has the path parts projects, 7,
    // training/sessions, k, experiments, 3, started.
    return connector::request({"projects", project, "training/sessions", key, "experiments", experiment, name},
                              std::move(body), std::move(options));
}

void TrainingSession::post_notice(const std::string& name) const {
    notice(name).post();
}

void TrainingSession::deliver_notice(const std::string& name, Json body) const {
    const auto reply = notice(name, std::move(body), {.retry_statuses = is_passing_trouble, .name = name}).post();
    // A refusal is logged and not thrown, so a 404 for one batch of metrics doesn't end the
    // training.
    if (reply.status_code >= 400) {
        log::dated_error(
            fmt::format("the platform refused {} with status {}: {}", name, reply.status_code, json::dump(reply.data)));
    }
}

}  // namespace orvex::machines::detail
