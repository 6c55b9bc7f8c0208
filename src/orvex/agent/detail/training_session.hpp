#pragma once

#include "orvex/agent/detail/session.hpp"
#include "orvex/client/loggers.hpp"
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
};

/// Throws KeyError for the first argument that is missing, and JsonError for one of the wrong kind.
TrainingPlan read_training_plan(const Json& session_args);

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

    /// Runs as a task of its own. What it throws is logged and sent to the requester on `channel_name`, which is
    /// also where a training that fails later is reported.
    virtual Task<> start_training(TrainingPlan plan, std::string channel_name) = 0;

    /// The algorithm, for a training that runs its code here. `request` is told where that code is.
    RawCodeAlgorithm& algorithm_for(TrainingRequest& request) const;

    ExperimentIdentity identity() const;

    /// Blocks until the platform has taken the records or refused them for good.
    void post_metrics_update(Json metrics) const;
    void notify_experiment_finished() const;

    /// Logs a training's failure and returns its text. If memory ran out, also tells the platform, calls
    /// `close_logger` and releases the algorithm, as far as the first of these that fails, which is logged. Any thread
    /// may call.
    std::string handle_training_failure(const std::exception& failure, const std::function<void()>& close_logger);

    /// So that the platform marks the experiment failed.
    Task<> report_training_failure(std::string message, std::string channel_name) const;

    /// A cloud machine is made for one training, and costs money for as long as it exists.
    static void delete_cloud_machine();

private:
    const Json& experiment_id() const;
    Address address(std::string channel_name) const final;
    Task<> bring_up(std::string channel_name) final;

    Task<> prepare(const TrainingPlan& plan, Remote requester);
    Task<> run_training(TrainingPlan plan, std::string channel_name);
    http::HttpRequest notice(const std::string& name, Json body = Json::object(),
                             http::RequestOptions options = {}) const;
    void post_notice(const std::string& name) const;
    /// A notice whose body would be lost with it is repeated while the platform can't take it.
    void deliver_notice(const std::string& name, Json body) const;

    Subfield subfield_;
};

}  // namespace orvex::machines::detail
