#pragma once

#include <csignal>
#include <filesystem>
#include <memory>

#include <pybind11/pybind11.h>

#include "orvex/vision/algorithm_object.hpp"
#include "orvex/vision/computer_vision_api.hpp"

/// Our values as an algorithm's code sees them, and back. Everything here needs the GIL.
namespace orvex::detail::bridge {

/// Ends a wait of the main thread's code, `time.sleep` say, so that it meets the exception that was raised in it. The
/// signal is ignored by default, so sending it is always harmless.
inline constexpr int WAKE_SIGNAL = SIGURG;

/// Loads the bridge's own Python half. It must come before any algorithm, whose modules could hide those it needs.
void prepare();

/// The class of the exception that stops a training.
PyObject* stop_exception();

pybind11::object to_python(const Json& value);

/// Also takes paths, and what has `tolist`: the numbers and arrays of numpy and its kin.
Json to_json(pybind11::handle value);

/// A numpy array that shares the pixels and keeps them alive.
pybind11::object to_array(const cv::Mat& image);

/// `api` may change only under the GIL.
pybind11::object wrap(const std::shared_ptr<const ComputerVisionAPI>& api, const std::filesystem::path& code_path);

/// Python doesn't keep the logger alive: its collector would destroy it at any time and on any thread.
pybind11::object wrap(const std::shared_ptr<AlgorithmLogger>& logger);

/// Takes the folder and its modules out of the reach of later imports, and off PATH. Unlike `unload_code_path` it
/// leaves the modules whole, for threads that still run them, and finds them even if the folder has changed since.
void forget_code(const std::filesystem::path& folder);

}  // namespace orvex::detail::bridge
