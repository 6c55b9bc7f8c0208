#pragma once

#include <filesystem>
#include <string>

/// Where the files that ship with Orvex are. Found from the libraries' own place, so the tree can be moved.
namespace orvex::installation {

/// The folder of the libraries and plug-ins.
std::filesystem::path library_folder();

/// The folder of the data files.
std::filesystem::path data_folder();

/// Opens the plug-in liborvex_<name>.so for the rest of the process and finds its function orvex_<name>. Throws Error.
void* find_plug_in_entry(const std::string& name);

/// As `find_plug_in_entry`, for a function that returns the plug-in's implementation of `Interface`.
template <typename Interface>
const Interface& open_plug_in(const std::string& name) {
    return *reinterpret_cast<const Interface* (*)()>(find_plug_in_entry(name))();
}

}  // namespace orvex::installation
