#include <sys/stat.h>
#include <unistd.h>

#include "orvex/system/system.hpp"

#include "support/support.hpp"

namespace orvex::system {
namespace {

namespace fs = std::filesystem;

using Owner = std::pair<uid_t, gid_t>;

Owner owner_of(const fs::path& relative) {
    struct stat status {};
    EXPECT_EQ(::lstat((test::scratch() / relative).c_str(), &status), 0) << relative;
    return {status.st_uid, status.st_gid};
}

TEST(Paths, AreJoinedAndNormalisedByTheirText) {
    EXPECT_EQ(join_paths("a/", "..", "b//c", "").native(), "a/../b//c/");
    EXPECT_EQ(join_paths("a", "/b", std::string("c")).native(), "/b/c");
    EXPECT_EQ(join_paths("", "a").native(), "a");
    EXPECT_EQ(join_paths("a").native(), "a");

    const auto here = fs::current_path();
    EXPECT_EQ(get_absolute_path("a/./b//c/").native(), (here / "a/b/c").native());
    EXPECT_EQ(get_absolute_path("../x").native(), (here.parent_path() / "x").native());
    EXPECT_EQ(get_absolute_path("").native(), here.native());
    EXPECT_EQ(get_absolute_path("/../a/..").native(), "/");
}

TEST(Paths, LinksAreMadeAndDeletedWithoutTouchingTheirTargets) {
    const auto file = test::write_file("folder/file", "");
    const auto link = test::scratch() / "link";
    create_file_symlink("absent", link);
    EXPECT_THROW(create_folder_symlink("folder", link), std::system_error);
    EXPECT_EQ(read_symlink(link), "absent");

    delete_file(link);
    create_folder_symlink("folder", link);
    delete_file(link);
    delete_file(file);
    EXPECT_THROW(delete_file(file), std::system_error);
    EXPECT_THROW(delete_file(file.parent_path()), std::system_error);
}

TEST(Chown, ChangesATreeButNothingThatItLinksTo) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give files away";
    }
    const auto tree = test::scratch() / "tree";
    test::write_file("tree/a/b/file", "");
    test::write_file("outside/file", "");
    create_folder_symlink("../outside", tree / "folder link");
    create_file_symlink("../outside/file", tree / "file link");
    const auto me = owner_of("outside");

    chown(tree, "1001", {.group = "1002"});
    EXPECT_EQ(owner_of("tree"), Owner(1001, 1002));
    EXPECT_EQ(owner_of("tree/a"), me);

    chown(tree, "daemon", {.recursive = true});
    for (const auto* entry : {"tree", "tree/a", "tree/a/b", "tree/a/b/file", "tree/folder link", "tree/file link"}) {
        EXPECT_EQ(owner_of(entry), Owner(1, 1)) << entry;
    }
    EXPECT_EQ(owner_of("outside"), me);
    EXPECT_EQ(owner_of("outside/file"), me);

    chown(tree / "file link", "daemon", {.recursive = true});
    EXPECT_EQ(owner_of("outside/file"), Owner(1, 1));
}

TEST(Chown, ReportsUnknownNamesAndPassesOverAMissingTree) {
    EXPECT_THAT([] { chown(test::scratch(), "no one"); }, test::throws<LookupError>("no such user: no one"));
    EXPECT_THAT([] { chown(test::scratch(), "nobody", {.group = "none"}); },
                test::throws<LookupError>("no such group: none"));
    chown(test::scratch() / "absent", "root", {.recursive = true});
    EXPECT_THROW(chown(test::scratch() / "absent", "root"), std::system_error);
}

}  // namespace
}  // namespace orvex::system
