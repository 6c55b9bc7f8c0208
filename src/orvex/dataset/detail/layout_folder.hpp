#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "orvex/dataset/detail/layouts.hpp"

namespace orvex::setup::detail {

/// The folder that one translation writes its layout into, which the caller has taken for it alone. A layout is
/// replaced only as far as translations wrote it: its mark lists what that was, and what else the folder holds stays.
class LayoutFolder {
public:
    /// `is_new`: made for this translation, and so removed when it fails.
    LayoutFolder(std::filesystem::path folder, bool is_new);

    /// Removes the earlier layout, of whatever format, and marks the folder as this translation's. Throws DatasetError,
    /// having touched nothing, when the layout's places, or those of the earlier layout, hold something that no
    /// translation wrote. An unmarked folder that holds anything is refused too, unless it is to be taken for a layout
    /// of `layout`'s format, as a session's own folder is, written before layouts were marked. A folder that can't be
    /// marked, as one that may not be written, is left as it was, and its `std::system_error` names the folder.
    void make_way(const Layout& layout, bool unmarked_is_layout);

    /// Records what the layout holds, once it is whole.
    void seal(const Layout& layout);

    /// Removes what the translation wrote, and the folder if nothing else is in it and it was new or a layout. What
    /// couldn't be removed stays listed in the mark, as the translations'. Tells whether all of that went; what didn't
    /// is logged, unless it is what the failure of `make_way` named. Never throws.
    bool discard() noexcept;

private:
    std::filesystem::path folder_;
    bool is_new_;
    bool was_layout_ = false;
    std::string_view format_;
    /// Once `make_way` has marked the folder, before which nothing in it has changed: the places of the earlier layout
    /// and of this one.
    std::optional<std::set<std::string>> written_;
    /// The place of the earlier layout that `make_way` failed to remove, whose failure its error tells.
    std::string unremoved_;
};

}  // namespace orvex::setup::detail
