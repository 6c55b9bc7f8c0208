#pragma once

#include <filesystem>

/// Where the files that ship with Orvex are. Found from the libraries' own place, so the tree can be moved.
namespace orvex::installation {

/// The folder of the libraries and plug-ins.
std::filesystem::path library_folder();

/// The folder of the data files.
std::filesystem::path data_folder();

}  // namespace orvex::installation
