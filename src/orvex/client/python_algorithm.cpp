#include "orvex/client/python_algorithm.hpp"

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/client/detail/bridge.hpp"
#include "orvex/client/detail/python_call.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/runtime/runtime.hpp"
#include "orvex/system/system.hpp"

namespace orvex {
namespace {

namespace bridge = detail::bridge;
namespace fs = std::filesystem;
namespace py = pybind11;
using bridge::to_python;
using detail::PythonCall;

/// A folder's code, which is what Python imports until this object goes or another is made.
class LoadedCode {
public:
    explicit LoadedCode(fs::path folder) : folder_(std::move(folder)) {
        // Without this test, any other module of that name on the search list would do.
        if (!fs::is_regular_file(folder_ / "algorithm.py")) {
            throw Error(fmt::format("{} holds no algorithm.py", folder_.string()));
        }
        const std::lock_guard lock(mutex_);
        forget_current();
        current_ = this;
        ScopeExit undo(forget_current);
        python::call(bridge::prepare);
        system::load_code_path(folder_);
        PythonCall::run([&] { class_ = system::import_class("algorithm", "Algorithm"); });
        undo.release();
    }

    ~LoadedCode() {
        const std::lock_guard lock(mutex_);
        if (current_ == this) {
            forget_current();
        }
        // Modules refer to themselves, and what they hold may be a GPU's memory.
        class_ = {};
        python::call(PyGC_Collect);
    }

    LoadedCode(const LoadedCode&) = delete;
    LoadedCode& operator=(const LoadedCode&) = delete;

    py::handle algorithm_class() const { return class_.get(); }

private:
    static void forget_current() noexcept {
        try {
            if (const auto* code = std::exchange(current_, nullptr)) {
                python::call([&] { bridge::forget_code(code->folder_); });
            }
        } catch (const std::exception& failure) {
            log::dated_error("couldn't unload an algorithm's code: " + describe(failure));
        }
    }

    /// Always taken before the GIL.
    static inline std::mutex mutex_;
    static inline const LoadedCode* current_ = nullptr;

    fs::path folder_;
    python::Object class_;
};

}  // namespace

/// The code and its object. Every call holds a reference, so neither goes away under a running thread.
class PythonAlgorithm::Instance {
public:
    using Action = std::function<void(py::handle object)>;

    Instance(ComputerVisionAPI folders, const fs::path& code_path)
        : api(std::make_shared<ComputerVisionAPI>(std::move(folders))), code_(code_path) {
        PythonCall::run([&] { object_ = python::Object(code_.algorithm_class()(bridge::wrap(api, code_path)).ptr()); });
    }

    void call(const Action& action) {
        admit(std::unique_lock(mutex_));
        PythonCall::run([&] { action(object_.get()); });
    }

    void train(const Action& action) {
        const auto stop = begin_training();
        const ScopeExit end([this] { end_training(); });
        PythonCall::run([&] { action(object_.get()); }, stop);
    }

    void unload() {
        std::unique_lock lock(mutex_);
        if (trainings_ > 0) {
            unload_is_due_ = true;
            stop_.request_stop();
        } else if (std::exchange(is_used_, false)) {
            lock.unlock();
            call_unload();
        }
    }

    void close() {
        const std::lock_guard lock(mutex_);
        is_closed_ = true;
        stop_.request_stop();
    }

    void keep(std::shared_ptr<AlgorithmLogger> logger) {
        const std::lock_guard lock(mutex_);
        logger_.swap(logger);
    }

    /// Shared with the code, and so guarded by the GIL.
    const std::shared_ptr<ComputerVisionAPI> api;

private:
    std::unique_lock<std::mutex> admit(std::unique_lock<std::mutex> lock) {
        if (unload_is_due_) {
            throw Error("the algorithm is still stopping its training");
        }
        is_used_ = true;
        return lock;
    }

    std::stop_token begin_training() {
        const auto lock = admit(std::unique_lock(mutex_));
        if (is_closed_) {
            throw TrainingStopped("the training was stopped");
        }
        if (trainings_++ == 0) {
            stop_ = {};
        }
        return stop_.get_token();
    }

    void end_training() noexcept {
        std::unique_lock lock(mutex_);
        if (--trainings_ > 0 || !unload_is_due_) {
            return;
        }
        is_used_ = false;
        lock.unlock();
        try {
            call_unload();
        } catch (const std::exception& failure) {
            log::dated_error("couldn't unload the algorithm: " + describe(failure));
        } catch (const KeyboardInterrupt&) {
            interrupt::request();
        }
        lock.lock();
        unload_is_due_ = false;
    }

    /// One that fails may be tried again.
    void call_unload() {
        ScopeExit still_used([this] {
            const std::lock_guard lock(mutex_);
            is_used_ = true;
        });
        PythonCall::run([&] { py::handle(object_.get()).attr("unload")(); });
        still_used.release();
    }

    LoadedCode code_;
    python::Object object_;

    std::mutex mutex_;
    std::shared_ptr<AlgorithmLogger> logger_;
    std::stop_source stop_;
    int trainings_ = 0;
    bool is_used_ = true;
    bool unload_is_due_ = false;
    bool is_closed_ = false;
};

PythonAlgorithm::PythonAlgorithm(ComputerVisionAPI api, const std::optional<fs::path>& code_path)
    : code_path_(system::get_absolute_path(code_path.value_or(api.get_code_path()))),
      is_installed_(!code_path),
      instance_(std::make_shared<Instance>(std::move(api), code_path_)) {}

PythonAlgorithm::~PythonAlgorithm() = default;

void PythonAlgorithm::set_logger(std::shared_ptr<AlgorithmLogger> logger) {
    const auto running = open_instance();
    running->call([&](py::handle object) { object.attr("set_logger")(bridge::wrap(logger)); });
    running->keep(std::move(logger));
}

void PythonAlgorithm::set_version(const std::string& version) {
    const auto running = open_instance();
    running->call([&](py::handle object) {
        ScopeExit undo([&, previous = *running->api] { *running->api = previous; });
        running->api->set_version(version, is_installed_);
        object.attr("set_version")(version);
        undo.release();
    });
}

void PythonAlgorithm::set(const Json& inference_config) {
    open_instance()->call([&](py::handle object) { object.attr("set")(to_python(inference_config)); });
}

void PythonAlgorithm::load_weights(const Json& weights, const std::string& device) {
    open_instance()->call(
        [&](py::handle object) { object.attr("load_weights")(to_python(weights), py::arg("device") = device); });
}

void PythonAlgorithm::to_cpu() {
    open_instance()->call([](py::handle object) { object.attr("to_cpu")(); });
}

void PythonAlgorithm::to_gpu() {
    open_instance()->call([](py::handle object) { object.attr("to_gpu")(); });
}

Json PythonAlgorithm::detect(const cv::Mat& image) {
    Json detections;
    open_instance()->call(
        [&](py::handle object) { detections = bridge::to_json(object.attr("detect")(bridge::to_array(image))); });
    return detections;
}

void PythonAlgorithm::train(const TrainingRequest& request) {
    const auto running = instance();
    if (!running) {
        throw TrainingStopped("the training was stopped");
    }
    running->train([&](py::handle object) {
        object.attr("train")(to_python(request.dataset), to_python(request.experiment),
                             to_python(request.hyperparameters), to_python(request.weights), to_python(request.kwargs));
    });
}

void PythonAlgorithm::unload() {
    if (const auto running = instance()) {
        running->unload();
    }
}

void PythonAlgorithm::close() {
    std::unique_lock lock(mutex_);
    const auto last = std::exchange(instance_, nullptr);
    lock.unlock();
    if (last) {
        last->close();
    }
}

std::shared_ptr<PythonAlgorithm::Instance> PythonAlgorithm::instance() const {
    const std::lock_guard lock(mutex_);
    return instance_;
}

std::shared_ptr<PythonAlgorithm::Instance> PythonAlgorithm::open_instance() const {
    auto running = instance();
    if (!running) {
        throw Error("the algorithm has been closed");
    }
    return running;
}

}  // namespace orvex
