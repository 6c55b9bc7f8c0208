#pragma once

#include <deque>
#include <map>

#include "orvex/agent/detail/session.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/vision/image.hpp"

namespace orvex::machines::detail {

/// The loop's turn between two commands.
inline constexpr Seconds COMMAND_PAUSE{0.01};

/// Holds one algorithm ready, with its weights loaded, and detects on the images that requesters name. Its status
/// posts and every call of the algorithm block the loop.
class ObjectDetectionInferenceSession final : public MachineSession {
public:
    explicit ObjectDetectionInferenceSession(SessionSetup setup);

    /// A command that is under way runs to its end; those behind it are dropped.
    Task<> stop(std::string channel_name) override;

    /// Tells the platform again what state the session is in.
    void connected() override;

    /// Answers QUEUED. Commands run one at a time, in order of arrival.
    Task<> execute(std::string command, Json args, std::string channel_name);

private:
    struct QueuedCommand {
        std::string command;
        Json args;
        std::string channel_name;
    };

    Address address(std::string channel_name) const override;
    Task<> bring_up(std::string channel_name) override;
    Task<> report_failed_start(std::exception_ptr failure, std::string channel_name) override;

    Task<> announce(const std::string& status, const std::string& channel_name);
    Task<> load_weights(const Json& weights, const Json& device, const std::string& channel_name);
    Task<> place(const Json& device, const std::string& channel_name);
    void update_session_status(std::string_view status) const;

    Task<> execute_commands();
    Task<> run(const QueuedCommand& entry);
    Task<> download_image(const Json& args, const std::string& channel_name);
    Task<> detect_image(const std::string& channel_name);

    std::deque<QueuedCommand> tasks_;
    /// Wakes the command loop for a new command or a stop.
    loop::Event news_;
    /// By requester. An image takes its file with it.
    std::map<std::string, URLImage> images_;
};

}  // namespace orvex::machines::detail
