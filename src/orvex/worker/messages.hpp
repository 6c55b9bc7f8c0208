#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvex/base/json.hpp"

/// What travels through Redis: tasks and their results in Celery's JSON format (protocol 2), and events in that of
/// python-socketio. The readers throw JsonError or KeyError for anything else.
namespace orvex::messages {

/// The list that tasks wait in, pushed on the left and taken from the right.
inline constexpr std::string_view TASK_LIST = "celery";

/// Followed by a task's identifier, names both the key and the channel of its result.
inline constexpr std::string_view RESULT_PREFIX = "celery-task-meta-";

inline constexpr std::string_view EVENT_CHANNEL = "socketio";

struct TaskCall {
    std::string id;
    std::string name;
    Json args = Json::array();
    Json kwargs = Json::object();
};

struct TaskFailure {
    std::string message;
    /// The built-in exception that a Python caller sees.
    std::string type = "RuntimeError";
};

struct TaskResult {
    std::string id;
    Json value;
    std::optional<TaskFailure> failure;
};

/// An event for every client of the event socket.
struct SocketEvent {
    std::string name;
    std::optional<Json> payload;
};

std::string write(const TaskCall& call);
std::string write(const TaskResult& result);
std::string write(const SocketEvent& event);

TaskCall read_call(std::string_view message);

/// The identifier of a call that may be unreadable otherwise, so that its caller can be told.
std::optional<std::string> read_call_id(std::string_view message);

/// Nothing for a state that is not final, such as STARTED.
std::optional<TaskResult> read_result(std::string_view message);

/// Nothing for the channel's other traffic, such as an event for one room or another namespace.
std::optional<SocketEvent> read_event(std::string_view message);

}  // namespace orvex::messages
