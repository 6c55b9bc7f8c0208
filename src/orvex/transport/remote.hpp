#pragma once

#include <functional>
#include <string>

#include "orvex/base/json.hpp"
#include "orvex/loop/task.hpp"

namespace orvex {

/// How work that a session started reports back to whoever asked for it. Each sender takes the channel name last.
struct Remote {
    std::function<Task<>(std::string status, std::string channel_name)> send_status;
    std::function<Task<>(Json report, std::string channel_name)> send_download_progress;
    std::function<Task<>(std::string message, std::string channel_name)> send_error;
    std::string channel_name;
};

}  // namespace orvex
