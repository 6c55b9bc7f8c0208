#pragma once

#include <concepts>
#include <memory>
#include <string>

#include "orvex/base/error.hpp"

// NOLINTNEXTLINE(bugprone-reserved-identifier): Python's own name for the type, which spares users its headers.
using PyObject = struct _object;

/// The embedded interpreter that runs algorithms. It starts on first use, from any thread, and is never shut down.
/// It leaves signal handling and the locale alone, and its output is not buffered.
namespace orvex::python {

/// An exception that Python code raised. The message is the exception's own text, or else the name of its type.
struct PythonError : Error {
    PythonError(const std::string& message, std::string type_name, std::string traceback_text)
        : Error(message), type(std::move(type_name)), traceback(std::move(traceback_text)) {}

    /// Such as "ModuleNotFoundError".
    std::string type;
    /// As Python would print it.
    std::string traceback;
};

/// The interpreter's executable: ORVEX_PYTHON, which may name a virtual environment's, or the one built against.
/// Throws Error when it names no program.
std::string executable();

/// Holds the interpreter's lock, the GIL, starting the interpreter if need be. May be nested. Never keep one across a
/// `co_await`, or while waiting for another thread that runs Python.
class Gil {
public:
    Gil();
    ~Gil();

    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    int previous_state_;
};

namespace detail {

/// Throws the exception that is being handled again, as ours if it is one of pybind11's.
[[noreturn]] void rethrow_as_ours();

}  // namespace detail

/// Runs `action` under the GIL. A Python exception that leaves it becomes a PythonError, or a KeyboardInterrupt if it
/// is one. The result must not be a pybind11 object, which could not be dropped without the GIL: return an Object.
template <std::invocable Action>
decltype(auto) call(Action&& action) {
    const Gil gil;
    try {
        return std::forward<Action>(action)();
    } catch (const std::exception&) {
        detail::rethrow_as_ours();
    }
}

/// A reference to a Python object that any thread may keep, copy and drop without holding the GIL.
class Object {
public:
    Object() = default;

    /// Takes a reference of its own, so it needs the GIL.
    explicit Object(PyObject* object);

    /// For use under the GIL: `pybind11::handle(object.get())`.
    PyObject* get() const { return object_.get(); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    std::shared_ptr<PyObject> object_;
};

}  // namespace orvex::python
