#pragma once

#include "orvex/agent/detail/session.hpp"
#include "orvex/client/loggers.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/transport/http.hpp"

namespace orvex::machines::detail {

/// What the platform asked to have trained.
struct TrainingPlan {
    Seconds update_interval;
    int parallel_files_count = 0;
    AlgorithmChoice algorithm;
    Json dataset_id;
    Json classes;
    TrainingRequest request;
    /// Keeps the layout that the training reads as it was written; the training lets go of it as it ends.
    setup::LayoutHold layout;
};

/// Throws KeyError for the first argument that is missing, and JsonError for one of the wrong kind.
TrainingPlan read_training_plan(const Json& session_args);

/// Runs a blocking step of a training's set-up, or a container's wait for its next record. Ctrl-C during it was meant
/// for the training, which the step then leaves, and the machine goes on listening; a supervisor's SIGTERM means the
/// machine, and is passed on. False when the step was interrupted.
bool unless_interrupted(const std::function<void()>& step);

/// A training that a stop ends has not failed.
void train_until_done_or_stopped(RawCodeAlgorithm& algorithm, const TrainingRequest& request);

/// One experiment: installs the algorithm, pulls and translates the dataset, then trains in its subfield's own way.
/// The experiment's notices go over HTTP, and block their thread until the platform has answered.
class TrainingSession : public MachineSession {
public:
    /// Releases the algorithm, which tells a training that is under way to stop, and does not wait for that.
    Task<> stop(std::string channel_name) final;

protected:
    struct Subfield {
        std::string name;
        std::string path_name;
        bool zip_weights = false;
    };

    TrainingSession(SessionSetup setup, Subfield subfield);

    /// Trains, and returns once the training is over. It runs as a task of its own, and what it throws is logged and
    /// sent to the requester on the START's channel, as the training's failure. The plan's hold on the layout lasts
    /// until the training has ended, also where that outlives the task.
    virtual Task<> start_training(TrainingPlan plan) = 0;

    /// The algorithm, for a training that runs its code here. `request` is told where that code is.
    RawCodeAlgorithm& algorithm_for(TrainingRequest& request) const;

    ExperimentIdentity identity() const;

    /// Blocks until the platform has taken the records or refused them for good.
    void post_metrics_update(Json metrics) const;
    void notify_experiment_finished() const;

    /// Logs a training's failure and returns it as a LoggedFailure, for `start_training` to throw. If memory ran out,
    /// also tells the platform, calls `close_logger` and releases the algorithm, as far as the first of these that
    /// fails, which is logged. Any thread may call.
    std::exception_ptr handle_training_failure(const std::exception& failure,
                                               const std::function<void()>& close_logger);

    /// A cloud machine is made for one training, and costs money for as long as it exists: once the training is over
    /// in a way that leaves it nothing more to do, it deletes itself, after the requester has heard how it ended.
    void leave_cloud_machine() { cloud_machine_left_ = true; }

private:
    const Json& experiment_id() const;
    Address address(std::string channel_name) const final;
    Task<> bring_up(std::string channel_name) final;

    /// Returns the hold on the layout that it wrote.
    Task<setup::LayoutHold> prepare(const TrainingPlan& plan, Remote requester);
    Task<> run_training(TrainingPlan plan, std::string channel_name);
    http::HttpRequest notice(const std::string& name, Json body = Json::object(),
                             http::RequestOptions options = {}) const;
    void post_notice(const std::string& name) const;
    /// A notice whose body would be lost with it is repeated while the platform can't take it.
    void deliver_notice(const std::string& name, Json body) const;

    Subfield subfield_;
    bool cloud_machine_left_ = false;
};

}  // namespace orvex::machines::detail
