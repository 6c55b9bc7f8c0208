#include <pybind11/pybind11.h>

#include "orvex/base/settings.hpp"
#include "orvex/runtime/runtime.hpp"
#include "orvex/system/system.hpp"

namespace orvex::system {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;

py::object member(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

/// File names need not be UTF-8.
py::object to_python(const std::string& path) {
    return member("os", "fsdecode")(py::bytes(path));
}

fs::path to_path(const py::object& path) {
    return std::string(py::bytes(member("os", "fsencode")(path)));
}

/// Imports each package on the way, which is the only way to learn its sub-modules.
py::list walk_module_names(const fs::path& folder) {
    py::list names;
    for (const auto module : member("pkgutil", "walk_packages")(py::make_tuple(to_python(folder)))) {
        names.append(module.attr("name"));
    }
    return names;
}

/// A file of the folder may be named like a module that was loaded before it, `types.py` say. Emptying that one would
/// wreck the interpreter for every later algorithm.
bool comes_from_elsewhere(py::handle name, const py::object& module, const fs::path& folder) {
    const auto file = py::getattr(module, "__file__", py::none());
    if (file.is_none()) {
        return member("sys", "builtin_module_names").contains(name);
    }
    return !get_absolute_path(to_path(file)).native().starts_with((get_absolute_path(folder) / "").native());
}

void clear_members(const py::object& module) {
    const auto members = py::getattr(module, "__dict__", py::dict());
    for (const auto name : member("builtins", "sorted")(members)) {
        py::delattr(module, name);
    }
}

}  // namespace

void load_code_path(const fs::path& code_path) {
    python::call([&] {
        member("sys", "path").attr("insert")(1, to_python(code_path));
        // The finders remember what folders held, and the code or its packages may have been installed since.
        member("importlib", "invalidate_caches")();
        // Python keeps its own copy of the environment; setting the variable there sets both.
        member("os", "environ")["PATH"] = to_python(settings::required_variable("PATH") + ":" + code_path.string());
    });
}

python::Object import_class(const std::string& module, const std::string& class_name) {
    return python::call([&] { return python::Object(member(module.c_str(), class_name.c_str()).ptr()); });
}

void unload_code_path(const fs::path& code_path) {
    python::call([&] {
        const py::dict loaded = member("sys", "modules");
        for (const auto name : walk_module_names(code_path)) {
            if (loaded.contains(name) && !comes_from_elsewhere(name, loaded[name], code_path)) {
                clear_members(loaded[name]);
                loaded.attr("pop")(name);
            }
        }
        if (const auto search_list = member("sys", "path"); search_list.contains(to_python(code_path))) {
            search_list.attr("remove")(to_python(code_path));
        }
    });
}

}  // namespace orvex::system
