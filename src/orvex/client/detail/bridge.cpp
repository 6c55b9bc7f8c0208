#include "orvex/client/detail/bridge.hpp"

#include <opencv2/core/mat.hpp>
#include <pybind11/eval.h>

#include "orvex/client/detail/python_call.hpp"
#include "orvex/data/config.hpp"

namespace orvex::detail::bridge {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using namespace py::literals;

constexpr auto PYTHON_HALF = R"(
import json, os, signal, sys
from json import loads
from os import fsdecode
from types import ModuleType, SimpleNamespace

class TrainingStopped(BaseException):
    pass

try:
    signal.signal(WAKE_SIGNAL, lambda *_: None)
except ValueError:
    pass  # Only the thread that started the interpreter can have handlers.

def plain(value):
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"a value of type {type(value).__name__} has no JSON form")

def dumps(value):
    return json.dumps(value, default=plain)

def share_pixels(owner, address, shape, strides):
    import numpy
    layout = {"version": 3, "typestr": "|u1", "data": (address, False), "shape": shape, "strides": strides}
    return numpy.asarray(SimpleNamespace(owner=owner, __array_interface__=layout))

def forget_code(folder):
    def inside(path):
        return isinstance(path, str) and (path + os.sep).startswith(os.path.join(folder, ""))

    def places(module):
        # Asking a lazy module for an attribute would load it, and some answer to any name.
        members = object.__getattribute__(module, "__dict__") if isinstance(module, ModuleType) else {}
        path = members.get("__path__") or ()
        return [members.get("__file__"), *getattr(path, "_path", path if isinstance(path, list) else ())]

    for name, module in list(sys.modules.items()):
        if any(map(inside, places(module))):
            sys.modules.pop(name, None)
    for path in filter(inside, list(sys.path_importer_cache)):
        sys.path_importer_cache.pop(path, None)
    sys.path[:] = [path for path in sys.path if not inside(path)]
    programs = os.environ.get("PATH", "").split(os.pathsep)
    if folder in programs:
        os.environ["PATH"] = os.pathsep.join(path for path in programs if path != folder)
)";

/// Kept in the interpreter and not in a static, whose lock would deadlock with the GIL.
py::dict python_half() {
    constexpr auto NAME = "_orvex_bridge";
    if (PyObject* const loaded = PySys_GetObject(NAME)) {
        return py::reinterpret_borrow<py::dict>(loaded);
    }
    py::dict members("__name__"_a = "orvex", "WAKE_SIGNAL"_a = WAKE_SIGNAL);
    py::exec(PYTHON_HALF, members);
    PySys_SetObject(NAME, members.ptr());
    return members;
}

py::object member(const char* name) {
    return python_half()[name];
}

py::object to_python_path(const fs::path& path) {
    return member("fsdecode")(py::bytes(path.native()));
}

void call_logger(const std::weak_ptr<AlgorithmLogger>& logger, const std::function<void(AlgorithmLogger&)>& action) {
    PythonCall::call_back([&] {
        if (const auto alive = logger.lock()) {
            action(*alive);
        }
    });
}

}  // namespace

void prepare() {
    python_half();
}

PyObject* stop_exception() {
    return member("TrainingStopped").ptr();
}

py::object to_python(const Json& value) {
    return member("loads")(json::dump(value));
}

Json to_json(py::handle value) {
    return json::parse(member("dumps")(value).cast<std::string>());
}

py::object to_array(const cv::Mat& image) {
    if (image.empty() || image.dims != 2 || image.type() != CV_8UC3) {
        throw BadAlgorithmInput("the image must have three channels of 8 bits");
    }
    const py::capsule owner(new cv::Mat(image), [](void* pixels) { delete static_cast<cv::Mat*>(pixels); });
    return member("share_pixels")(owner, reinterpret_cast<std::uintptr_t>(image.data),
                                  py::make_tuple(image.rows, image.cols, 3), py::make_tuple(image.step[0], 3, 1));
}

py::object wrap(const std::shared_ptr<const ComputerVisionAPI>& api, const fs::path& code_path) {
    const auto dataset_path = [api](const std::string& dataset, const std::string& label_format) {
        return to_python_path(api->get_dataset_path(dataset, label_format));
    };
    const auto weights_path = [api](const std::string& tag) { return to_python_path(api->get_weights_path(tag)); };
    const auto training_path = [api](const std::string& name) { return to_python_path(api->get_training_path(name)); };
    return member("SimpleNamespace")(
        "get_dataset_path"_a =
            py::cpp_function(dataset_path, "dataset"_a, "label_format"_a = config::dataset_format_path_name),
        "get_weights_path"_a = py::cpp_function(weights_path, "weights"_a),
        "get_training_path"_a = py::cpp_function(training_path, "dataset"_a),
        "get_code_path"_a = py::cpp_function([code_path] { return to_python_path(code_path); }));
}

py::object wrap(const std::shared_ptr<AlgorithmLogger>& logger) {
    if (!logger) {
        return py::none();
    }
    const auto log_metrics = [weak = std::weak_ptr(logger)](const py::dict& record) {
        auto value = to_json(record);
        call_logger(weak, [&](AlgorithmLogger& alive) { alive.log_metrics(std::move(value)); });
    };
    const auto error = [weak = std::weak_ptr(logger)](const py::object& message) {
        const std::string text = py::str(message);
        call_logger(weak, [&](AlgorithmLogger& alive) { alive.error(text); });
    };
    return member("SimpleNamespace")("log_metrics"_a = py::cpp_function(log_metrics, "record"_a),
                                     "error"_a = py::cpp_function(error, "message"_a),
                                     **to_python(logger->attributes()));
}

void forget_code(const fs::path& folder) {
    member("forget_code")(to_python_path(folder));
}

}  // namespace orvex::detail::bridge
