#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "orvex/runtime/python.hpp"
#include "orvex/system/process.hpp"

/// The host services that need the algorithm runtime: its code modules and its packages.
namespace orvex::system {

// Code. The search list, the loaded modules and PATH belong to the whole process. Python's failures are PythonErrors.

/// Makes the modules of a folder loadable, after those of the search list's first entry, and appends it to PATH.
/// Throws KeyError when there is no PATH.
void load_code_path(const std::filesystem::path& code_path);

/// The member `class_name` of the module with the dotted name `module`, which is loaded if it isn't yet.
python::Object import_class(const std::string& module, const std::string& class_name);

/// Empties and forgets the folder's modules, so that they are read afresh next time, and takes it off the search
/// list once. PATH stays as it is. No thread may still be running the folder's code.
void unload_code_path(const std::filesystem::path& code_path);

// Packages, through the runtime's own pip. A package text is shell text, so it must not come from outside.

/// A program ended with a status other than zero.
struct CommandError : Error {
    CommandError(int exit_status, process::Command command);

    int status;
    process::Command arguments;
};

/// Blocks, with pip's output on the console between two empty lines. Its exit status is ignored.
void package_install(const std::string& packages);

/// A failed installation is no error: it shows in the result. Cancelling ends pip.
Task<process::Captured> install_packages(std::filesystem::path requirements_path);
Task<process::Captured> install_package_list(std::vector<std::string> packages);

/// Blocks, with pip's output on the console. Throws CommandError.
void uninstall_packages(const std::filesystem::path& requirements_path);

}  // namespace orvex::system
