/*
 * Gives each kind of failed file or folder operation a type of its own that adds nothing to Error
 * but its constructors, so a handler can catch one kind alone, or all of them as Error.
 */
#pragma once

#include "orvex/base/error.hpp"

namespace orvex {

// clang-format off
struct FolderCreationError : Error { using Error::Error; };
struct FolderCopyError : Error { using Error::Error; };
struct FileCopyError : Error { using Error::Error; };
struct FileRenameError : Error { using Error::Error; };
struct FileRemovalError : Error { using Error::Error; };
struct FolderRemovalError : Error { using Error::Error; };
struct JSONFileCreationError : Error { using Error::Error; };
struct JSONFileParseError : Error { using Error::Error; };
struct YAMLFileParseError : Error { using Error::Error; };
struct YAMLFileCreationError : Error { using Error::Error; };
struct TXTFileCreationError : Error { using Error::Error; };
// clang-format on

}  // namespace orvex
