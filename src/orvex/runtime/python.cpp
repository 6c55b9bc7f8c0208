#include "orvex/runtime/python.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <dlfcn.h>
#include <fmt/core.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"

namespace orvex::python {
namespace {

namespace py = pybind11;

void check(const PyStatus& status) {
    if (PyStatus_Exception(status) != 0) {
        const auto* reason = status.err_msg != nullptr ? status.err_msg : "it exited";
        throw Error(fmt::format("Python ({}) could not be started: {}", executable(), reason));
    }
}

/// Extension modules such as numpy's don't link libpython: they expect its symbols to be visible to everybody.
void publish_python_symbols() {
    if (Dl_info library{}; ::dladdr(reinterpret_cast<void*>(&Py_IsInitialized), &library) != 0) {
        ::dlopen(library.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
    }
}

void initialize() {
    PyPreConfig early{};
    PyPreConfig_InitPythonConfig(&early);
    early.configure_locale = 0;
    early.utf8_mode = 1;
#ifdef __has_feature
#if __has_feature(address_sanitizer)
    early.allocator = PYMEM_ALLOCATOR_MALLOC;  // The leak check can't follow pointers through Python's own arenas.
#endif
#endif
    check(Py_PreInitialize(&early));

    PyConfig config{};
    PyConfig_InitPythonConfig(&config);
    const ScopeExit clear([&] { PyConfig_Clear(&config); });
    config.install_signal_handlers = 0;
    config.configure_c_stdio = 0;
    config.buffered_stdio = 0;  // No shutdown will ever flush it.
    config.write_bytecode = 0;  // Cached code passes for current when its source changed within the same second.
    check(PyConfig_SetBytesString(&config, &config.executable, executable().c_str()));
    check(Py_InitializeFromConfig(&config));
}

/// The first import of `signal` takes over an interrupt that nobody handles, so get that over with and undo it.
void keep_interrupt_from_python() {
    struct sigaction ours {};
    ::sigaction(SIGINT, nullptr, &ours);
    Py_XDECREF(PyImport_ImportModule("signal"));
    PyErr_Clear();
    ::sigaction(SIGINT, &ours, nullptr);
}

/// A start that failed leaves the interpreter half made, so its failure is kept in place of trying again.
std::exception_ptr start() noexcept {
    try {
        if (Py_IsInitialized() == 0) {
            publish_python_symbols();
            initialize();
            keep_interrupt_from_python();
            PyEval_SaveThread();
        }
        return nullptr;
    } catch (const std::exception&) {
        return std::current_exception();
    }
}

PyGILState_STATE acquire() {
    static const auto failure = start();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return PyGILState_Ensure();
}

/// Describing an exception runs its code, which may fail in turn.
std::string text_or_nothing(const auto& describe) {
    try {
        return py::bytes(describe().attr("encode")("utf-8", "replace"));
    } catch (const py::error_already_set&) {
        return {};
    }
}

PythonError to_ours(const py::error_already_set& error) {
    const auto type = text_or_nothing([&] { return py::str(error.type().attr("__name__")); });
    const auto message = text_or_nothing([&] { return py::str(error.value()); });
    const auto traceback = text_or_nothing([&] {
        const auto format = py::module_::import("traceback").attr("format_exception");
        return py::str().attr("join")(format(error.type(), error.value(), error.trace() ? error.trace() : py::none()));
    });
    return {message.empty() ? type : message, type, traceback};
}

/// As the shell finds it: a name without a slash is looked up on PATH.
bool names_a_program(const std::string& name) {
    const auto runnable = [](const std::filesystem::path& file) {
        std::error_code absent;
        return ::access(file.c_str(), X_OK) == 0 && !std::filesystem::is_directory(file, absent);
    };
    if (name.find('/') != std::string::npos) {
        return runnable(name);
    }
    return std::ranges::any_of(text::split(settings::variable("PATH").value_or(""), ':'), [&](std::string_view folder) {
        return !name.empty() && runnable(std::filesystem::path(folder.empty() ? "." : folder) / name);
    });
}

void release(PyObject* object) {
    const Gil gil;
    Py_XDECREF(object);
}

}  // namespace

std::string executable() {
    auto chosen = settings::get("PYTHON", ORVEX_DEFAULT_PYTHON);
    // Otherwise the shell that runs the installer would be the one to tell, without naming the setting.
    if (!names_a_program(chosen)) {
        throw Error(fmt::format("ORVEX_PYTHON names {}, which is no program that can be run", chosen));
    }
    return chosen;
}

Gil::Gil() : previous_state_(acquire()) {}

Gil::~Gil() {
    PyGILState_Release(static_cast<PyGILState_STATE>(previous_state_));
}

void detail::rethrow_as_ours() {
    try {
        throw;
    } catch (const py::error_already_set& error) {
        if (error.matches(PyExc_KeyboardInterrupt)) {
            throw KeyboardInterrupt{};
        }
        throw to_ours(error);
    } catch (const py::builtin_exception& error) {
        error.set_error();
        throw to_ours(py::error_already_set());
    }
}

Object::Object(PyObject* object) : object_(Py_XNewRef(object), release) {}

}  // namespace orvex::python
