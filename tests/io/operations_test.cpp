/*
 * Exercises the file operations on real files in a scratch folder that the fixture makes the
 * working directory. Most checks compare the whole tree and the contents after a call, so that a
 * failure is seen to leave nothing behind, and many also pin the error's type and message. Beyond
 * plain files, the tests cover folders that must not be left through links, archives, shelves and
 * console prompts. Some alter state of the whole process, such as standard input or the file size
 * limit, and use scope guards to put it back even when a check throws.
 */
#include "orvex/io/operations.hpp"

#include <array>
#include <csignal>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/base/text.hpp"
#include "orvex/base/uuid.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/other.hpp"
#include "orvex/io/paths.hpp"
#include "orvex/loop/interrupt.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::operations {
namespace {

namespace fs = std::filesystem;
using test::list_files;
using test::throws;
using test::write_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

/// Runs inside the scratch folder, so that paths and messages stay short.
class Operations : public testing::Test {
protected:
    // The member's initializer runs before this body, so it still sees the folder the process was
    // in.
    Operations() { fs::current_path(test::scratch()); }
    ~Operations() override { fs::current_path(original_folder_); }

private:
    fs::path original_folder_ = fs::current_path();
};

TEST_F(Operations, EachFailureIsItsOwnErrorAndTouchesNothing) {
    write_file("file", "not: [closed");
    write_file("folder/kept", "");
    fs::create_directory_symlink("folder", "link");

    EXPECT_THAT([] { create_folder_if_it_doesnt_exist("file"); }, throws<FolderCreationError>("couldn't create file"));
    EXPECT_THAT([] { copy_folder("folder", "link"); },
                throws<FolderCopyError>("couldn't copy folder from folder to link"));
    // The destination lies within a folder that is itself to be copied, so the copy would have to
    // contain itself. The listing at the end shows that no file of the attempt remains.
    EXPECT_THROW(copy_folder(".", "folder/copy"), FolderCopyError);
    EXPECT_THROW(copy_folder("missing", "copy"), FolderCopyError);
    EXPECT_THAT([] { copy_file("file", "./file"); }, throws<FileCopyError>("couldn't copy file from file to ./file"));
    EXPECT_THROW(copy_file("folder", "file"), FileCopyError);
    EXPECT_THAT([] { rename_folder("missing", "new"); }, throws<FileRenameError>("couldn't rename missing to new"));
    EXPECT_THAT([] { remove_file("folder"); }, throws<FileRemovalError>("couldn't remove folder"));
    // With its slash, "link/" resolves to the folder behind the link, whose content must survive
    // too.
    for (const std::string path : {"file", "link", "link/", "missing"}) {
        EXPECT_THAT([&] { remove_folder(path); }, throws<FolderRemovalError>("couldn't remove " + path));
    }
    EXPECT_THROW(remove_folder_if_it_exists("file"), FolderRemovalError);
    EXPECT_NO_THROW(remove_folder_if_it_exists("missing"));
    // The text can't be encoded, which has to be found out before the file is touched: its old
    // content is checked at the end.
    EXPECT_THAT([] { save_json_to_new_file("file", "\xff"); },
                throws<JSONFileCreationError>("couldn't save json data to file"));
    EXPECT_THAT([] { save_data_to_yaml_file("file", "\xff"); },
                throws<YAMLFileCreationError>("couldn't save yaml data to file"));
    EXPECT_THAT([] { save_to_txt_file("missing/a", ""); },
                throws<TXTFileCreationError>("couldn't save txt data to missing/a"));
    EXPECT_THAT([] { get_json_data_from_file("file"); },
                throws<JSONFileParseError>("couldn't parse json data from file"));
    EXPECT_THAT([] { get_data_from_yaml_file("file"); },
                throws<YAMLFileParseError>("couldn't parse yaml data from file"));

    EXPECT_THAT(list_files("."), ElementsAre("file", "folder/kept"));
    EXPECT_EQ(files::read("file"), "not: [closed");
    EXPECT_FALSE(fs::exists("copy"));
}

TEST_F(Operations, AWriteThatRunsOutOfRoomKeepsTheOldContentAndNamesTheCause) {
    save_json_to_new_file("data.json", {{"b", 1}, {"a", "é"}});

    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    const rlimit tight{.rlim_cur = 100, .rlim_max = original.rlim_max};
    // By default this signal ends the process; ignored, it lets the write fail with an error code
    // instead.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string cause;
    try {
        ::setrlimit(RLIMIT_FSIZE, &tight);
        // Restores the limit during unwinding, before the catch block and the checks run.
        const ScopeExit restore([&] { ::setrlimit(RLIMIT_FSIZE, &original); });
        save_json_to_new_file("data.json", std::string(1000, 'x'));
    } catch (const JSONFileCreationError& failure) {
        cause = describe(failure);
    }

    EXPECT_THAT(cause, HasSubstr("File too large"));
    EXPECT_EQ(files::read("data.json"), "{\n    \"b\": 1,\n    \"a\": \"\\u00e9\"\n}");
    // The unfinished draft must be gone as well.
    EXPECT_THAT(list_files("."), ElementsAre("data.json"));
}

TEST_F(Operations, TellsTheDraftsOfWritesThatNeverEndedFromAnyOtherFile) {
    const auto uuid = make_uuid();
    // Only the prefix followed by exactly one UUID counts. The variant with zeros for dashes has
    // the right length but the wrong form.
    const std::map<std::string, bool> names{{".orvex-" + uuid, true},
                                            {".orvex-partial", false},
                                            {".orvex-" + uuid + "x", false},
                                            {".orvex-" + uuid.substr(1), false},
                                            {"orvex-" + uuid, false},
                                            {".orvex-" + text::replace_all(uuid, "-", "0"), false},
                                            {"notes", false}};
    for (const auto& [name, is_draft] : names) {
        EXPECT_EQ(files::is_draft_name(name), is_draft) << name;
        write_file("folder" / fs::path(name), "");
    }
    // A folder named like a draft stays, and so does a draft one level down: only files directly
    // in the given folder are removed.
    fs::create_directory("folder/.orvex-" + make_uuid());
    write_file("folder/inner/.orvex-" + uuid, "");

    files::remove_drafts("folder");
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator("folder")) {
        kept.push_back(entry.path().filename());
    }
    // Of the seven names one is a draft, which leaves six, plus the folder with a draft's name and
    // "inner".
    EXPECT_EQ(kept.size(), names.size() - 1 + 2);
    EXPECT_THAT(kept, testing::Not(testing::Contains(".orvex-" + uuid)));
    EXPECT_THAT(kept, testing::Contains(".orvex-partial"));
    EXPECT_TRUE(fs::exists("folder/inner/.orvex-" + uuid));
}

TEST_F(Operations, NothingBelowAnOwnFolderFollowsALinkOutOfIt) {
    write_file("outside/keep.txt", "mine");
    write_file("outside/sub/deep.txt", "deeper");
    // A snapshot of paths and contents, taken before the links are made and compared after the
    // changes.
    const auto outside = [] {
        std::map<std::string, std::string> tree;
        for (const auto& path : list_files("outside")) {
            tree[path] = files::read("outside" / fs::path(path));
        }
        return tree;
    };
    const auto kept = outside();
    write_file("own/file", "own");
    write_file("own/tree/file", "own");
    fs::create_directory_symlink(fs::absolute("outside"), "own/link");
    fs::create_directory_symlink(fs::absolute("outside"), "own/tree/link");
    fs::create_symlink(fs::absolute("outside/keep.txt"), "own/file link");
    fs::create_directory_symlink(fs::absolute("own"), "alias");
    const files::Folder own("alias");  // A link may lead to the folder itself.

    // A link at the end of a path is reported as a link, while a path that leads through one
    // counts as not found. Removals through it return false, and reading or opening throws.
    EXPECT_EQ(own.type("link"), fs::file_type::symlink);
    EXPECT_EQ(own.type("file link"), fs::file_type::symlink);
    EXPECT_EQ(own.type("link/keep.txt"), fs::file_type::not_found);
    EXPECT_FALSE(own.remove_file("link/keep.txt"));
    EXPECT_FALSE(own.remove("link/sub"));
    EXPECT_THAT([&] { own.read("file link"); }, throws<std::system_error>(HasSubstr("file link")));
    EXPECT_THAT([&] { own.open("link/keep.txt", O_RDONLY); }, throws<std::system_error>(HasSubstr("link/keep.txt")));
    EXPECT_THAT([&] { own.make("file/new"); }, throws<std::system_error>(HasSubstr("Not a directory")));
    EXPECT_THAT([&] { own.make("../outside"); }, throws<std::system_error>());
    EXPECT_THROW(own.list("link"), std::system_error);

    // Replaces the link itself by a file instead of writing to the file it points to.
    own.replace("file link", "written");
    EXPECT_EQ(own.read("file link"), "written");
    // The link in the way gives place to a real folder, so "new" is made inside the own folder. A
    // plain file in the way was an error above, and needs clear_way.
    EXPECT_EQ(own.make("link/new").path(), "alias/link/new");
    EXPECT_EQ(own.type("link"), fs::file_type::directory);
    // Removes the link inside the tree but nothing behind it.
    EXPECT_TRUE(own.remove("tree"));
    EXPECT_EQ(outside(), kept);

    own.make("file", /*clear_way=*/true);
    EXPECT_EQ(own.type("file"), fs::file_type::directory);
    own.replace("file/made", "made");
    own.rename("file/made", "moved");
    EXPECT_EQ(files::read("own/moved"), "made");
    EXPECT_TRUE(own.remove_if_empty("file"));
    // The folder now holds "new", so it stays. The listing below doesn't show it, as it names no
    // empty folders.
    EXPECT_FALSE(own.remove_if_empty("link"));
    EXPECT_THAT(list_files("own"), ElementsAre("file link", "moved"));
    EXPECT_EQ(outside(), kept);
}

TEST_F(Operations, OverwritingKeepsPermissionsAndLinks) {
    fs::permissions(write_file("secret", "old and long"), fs::perms::owner_all);
    fs::create_symlink("secret", "link");
    // The write goes through the link to its target. The new text is shorter than the old one, so
    // a leftover tail would show.
    save_to_txt_file("link", "newer");
    EXPECT_EQ(files::read("secret"), "newer");
    // The target keeps its own permissions instead of taking those of the copied file.
    operations::copy_file(write_file("other", "new"), "link");
    EXPECT_EQ(files::read("secret"), "new");
    EXPECT_EQ(fs::status("secret").permissions(), fs::perms::owner_all);

    fs::remove("secret");
    // The link dangles now, and writing through it creates its target anew.
    save_to_txt_file("link", "again");
    EXPECT_EQ(files::read("secret"), "again");
}

TEST_F(Operations, ATreeCopyFollowsLinksAndGoesOnPastABrokenOne) {
    fs::permissions(write_file("from/deep/tool", "x"), fs::perms::owner_all);
    // Set an hour back, so that a copy stamped with the current time can't pass for one that kept
    // the original's.
    fs::last_write_time("from/deep/tool", fs::last_write_time("from") - std::chrono::hours(1));
    fs::create_symlink("nowhere", "from/broken");
    fs::create_symlink("deep/tool", "from/link");

    // The broken link makes the call fail, but only after everything else has been copied.
    EXPECT_THROW(copy_folder("from", "new/to"), FolderCopyError);
    EXPECT_THAT(list_files("new/to"), ElementsAre("deep/tool", "link"));
    EXPECT_FALSE(fs::is_symlink("new/to/link"));
    EXPECT_EQ(fs::status("new/to/deep/tool").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::last_write_time("new/to/deep/tool"), fs::last_write_time("from/deep/tool"));

    // The destination lies directly in the source, and the backup must hold what was there before,
    // not itself.
    copy_folder("new/to", "new/to/backup");
    EXPECT_THAT(list_files("new/to/backup"), ElementsAre("deep/tool", "link"));

    // Removing the tree has to delete this link without entering the folder it leads to.
    fs::create_directory_symlink(test::scratch() / "from", "new/back");
    remove_folder("new");
    EXPECT_FALSE(fs::exists("new"));
    EXPECT_TRUE(fs::exists("from/deep/tool"));
}

TEST_F(Operations, ListsStopAtTheFirstFailure) {
    for (const char* name : {"a", "b", "c", "into/c"}) {
        write_file(name, name);
    }
    EXPECT_THROW(move_files_to_folder({"a", "b"}, "c"), std::system_error);
    EXPECT_THROW(copy_files_to_folder({"a", "b"}, "missing"), std::system_error);
    EXPECT_THAT(list_files("."), ElementsAre("a", "b", "c", "into/c"));

    // "a" is moved, "c" fails because into/c exists, and "b" is not tried. Copying, in contrast,
    // overwrites into/c below.
    EXPECT_THROW(move_files_to_folder({"a", "c", "b"}, "into"), std::system_error);
    EXPECT_THAT(list_files("."), ElementsAre("b", "c", "into/a", "into/c"));
    copy_files_to_folder({"c"}, "into");
    EXPECT_EQ(files::read("into/c"), "c");

    // "b" is removed first, then "a" fails, as it was moved away above, and "c" is left alone.
    EXPECT_THAT([] { remove_files({"b", "a", "c"}); }, throws<FileRemovalError>("couldn't remove a"));
    EXPECT_THROW(create_folders_if_they_dont_exist({"x/y", "c", "z"}), FolderCreationError);
    EXPECT_TRUE(fs::exists("c") && fs::exists("x/y") && !fs::exists("b") && !fs::exists("z"));
}

TEST_F(Operations, AZippedFolderUnpacksToTheSameTree) {
    write_file("model/deep/é.bin", std::string(200'000, 'w'));
    fs::create_symlink("deep/é.bin", "model/link");
    fs::create_directories("model/empty");

    EXPECT_EQ(zip_folder("model"), "model.zip");
    // With a trailing slash the archive still lands beside the folder, not in it, but the returned
    // path is absolute.
    EXPECT_EQ(zip_folder("model/"), test::scratch() / "model.zip");
    // testzip gives None when every checksum fits. Folders have entries of their own, which is how
    // the empty one survives, and the link is stored as the file it leads to.
    EXPECT_EQ(test::run_python("import zipfile; z = zipfile.ZipFile('model.zip'); print(z.testzip(), *z.namelist())"),
              "None deep/ deep/é.bin empty/ link\n");
    // The 200,000 equal bytes are in there twice, so this size is reached only with compression.
    EXPECT_LT(fs::file_size("model.zip"), 10'000);

    unzip_file("model.zip", "out");
    EXPECT_THAT(list_files("out"), ElementsAre("deep/é.bin", "link"));
    EXPECT_EQ(files::sha256("out/link"), files::sha256("model/link"));
    EXPECT_TRUE(fs::is_directory("out/empty"));

    // An archive without entries doesn't even create the destination.
    unzip_file(zip_folder("model/empty"), "nothing");
    EXPECT_FALSE(fs::exists("nothing"));
    EXPECT_THROW(zip_folder("missing"), std::system_error);
    EXPECT_FALSE(fs::exists("missing.zip"));
}

TEST_F(Operations, DamagedArchivesAreErrors) {
    test::run_python("import zipfile; zipfile.ZipFile('good.zip', 'w').writestr('a', 'content')");
    auto bytes = files::read("good.zip");
    // The bytes are intact here; the extension in capitals is what isn't recognised.
    EXPECT_THROW(unzip_file(write_file("good.ZIP", bytes), "out"), Error);
    // A zip ends with a record of at least 22 bytes that locates its directory, so a cut of 30
    // takes it away.
    EXPECT_THROW(unzip_file(write_file("cut.zip", bytes.substr(0, bytes.size() - 30)), "out"), Error);
    EXPECT_THROW(unzip_file(write_file("empty.zip", ""), "out"), Error);
    EXPECT_FALSE(fs::exists("out"));

    // Python stores the entry uncompressed by default, so the text can be found and changed in
    // place. The archive's structure stays valid and only the checksum gives the change away.
    bytes[bytes.find("content")] = 'C';
    EXPECT_THROW(unzip_file(write_file("flipped.zip", bytes), "out"), Error);
}

TEST_F(Operations, UnpackingNeverLeavesTheDestination) {
    write_file("outside/secret", "untouched");
    test::run_python(R"(
import io, os, tarfile
with tarfile.open("hostile.tar.gz", "w:gz") as tar:
    def add(name, kind=tarfile.REGTYPE, target=""):
        entry = tarfile.TarInfo(name)
        entry.type, entry.linkname = kind, target
        tar.addfile(entry, io.BytesIO())
    add("../outside/secret")
    add(os.path.abspath("outside/secret"))
    add("up", tarfile.SYMTYPE, "../outside")
    add("up/secret")
    add("absolute", tarfile.SYMTYPE, os.path.abspath("outside"))
    add("hard", tarfile.LNKTYPE, "../outside/secret")
    add("dangling")
    add("planted/secret")
)");
    fs::create_directories("out");
    // Written through, the first link would create outside/new, and the second would overwrite
    // outside/secret.
    fs::create_symlink("../outside/new", "out/dangling");
    fs::create_symlink("../outside", "out/planted");

    // The entries before the last one raise no error, yet none of them reaches outside. The last
    // leads through a link that stood in the destination already, which ends the unpacking.
    EXPECT_THAT([] { unzip_file("hostile.tar.gz", "out"); }, throws<Error>(HasSubstr("planted/secret leads out")));
    EXPECT_THAT(list_files("out"), ElementsAre("dangling", "up/secret"));
    EXPECT_THAT(list_files("outside"), ElementsAre("secret"));
    EXPECT_EQ(files::read("outside/secret"), "untouched");
}

TEST_F(Operations, ChunksAreReadAsTheyAreAskedFor) {
    const auto chunks = [](const std::string& content, std::size_t size) {
        std::istringstream stream(content);
        auto range = read_file_in_chunks(stream, size);
        // Making the range reads nothing; the stream moves only once the chunks are iterated.
        EXPECT_EQ(stream.tellg(), 0);
        std::vector<std::string> result;
        std::ranges::copy(range, std::back_inserter(result));
        return result;
    };
    EXPECT_THAT(chunks("0123456789", 4), ElementsAre("0123", "4567", "89"));
    EXPECT_THAT(chunks("", 4), IsEmpty());
    // A chunk size of zero gives an empty range rather than one that never ends.
    EXPECT_THAT(chunks("0123", 0), IsEmpty());
}

TEST_F(Operations, AShelveWritesValuesAtOnceAndChangesInsideThemOnClosing) {
    auto shelve = open_shelve("store");
    shelve.set("key", {{"count", 1}});
    // This changes the value held in memory. A second shelve opened on the same store still reads
    // 1 until close writes the 2.
    shelve.at("key")["count"] = 2;
    EXPECT_EQ(open_shelve("store").at("key")["count"], 1);
    shelve.close();
    EXPECT_EQ(open_shelve("store").at("key")["count"], 2);
    EXPECT_THAT(open_shelve("store").keys(), ElementsAre("key"));
    EXPECT_THROW(open_shelve("store").at("other"), KeyError);
    EXPECT_ANY_THROW(open_shelve("missing/store"));
}

TEST_F(Operations, APromptReadsOneLineAtATime) {
    const FileDescriptor original(::dup(STDIN_FILENO));
    // Declared after the saved descriptor, so that it runs before that one is closed.
    const ScopeExit restore([&] { ::dup2(original.get(), STDIN_FILENO); });
    ASSERT_NE(std::freopen(write_file("typed", "anna\nlast").c_str(), "r", stdin), nullptr);

    testing::internal::CaptureStdout();
    // Returns without a prompt and without reading: the captured output has a single prompt, and
    // "anna" is still there for the next call.
    EXPECT_EQ(get_console_input("name", "Text"), std::nullopt);
    EXPECT_EQ(get_console_input("name"), "anna");
    // Off a terminal: no colours, and the end of the line that nobody saw typed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[*] name: \n");
    // The last line counts although no newline ends it. Only the call after it meets the end of
    // the input and throws.
    EXPECT_EQ(get_console_input("name"), "last");
    testing::internal::CaptureStdout();
    EXPECT_THROW(get_console_input("name"), Error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[*] name: \n") << "what follows goes on a line of its own";
}

TEST_F(Operations, AnInterruptThatComesWithThePromptEndsTheWaitForTheAnswer) {
    // Has to be in place before the signal is raised, which would otherwise end the process.
    const interrupt::Scope interrupts;
    std::array<int, 2> typed{};
    ASSERT_EQ(::pipe(typed.data()), 0);
    const FileDescriptor keys(typed[0]);
    const FileDescriptor keyboard(typed[1]);
    const FileDescriptor original(::dup(STDIN_FILENO));
    const ScopeExit restore([&] { ::dup2(original.get(), STDIN_FILENO); });
    ::dup2(keys.get(), STDIN_FILENO);

    // The user presses Ctrl-C as soon as the prompt shows, before the wait for the answer has begun.
    bool pressed = false;
    // Writing to this stream raises SIGINT the first time only. Reporting the full size tells the
    // C library that the output was taken.
    const cookie_io_functions_t screen_functions{.write = [](void* pressed, const char*, std::size_t size) {
        if (!std::exchange(*static_cast<bool*>(pressed), true)) {
            ::raise(SIGINT);
        }
        return static_cast<ssize_t>(size);
    }};
    std::FILE* const screen = ::fopencookie(&pressed, "w", screen_functions);
    const ScopeExit restore_screen([screen, terminal = std::exchange(stdout, screen)] {
        stdout = terminal;
        std::fclose(screen);
    });

    // Should the interrupt be lost, an answer comes at last, so that the test fails rather than hangs.
    std::promise<void> ended;
    const std::jthread late_answer([end = ended.get_future(), &keyboard] {
        if (end.wait_for(test::PATIENCE) == std::future_status::timeout) {
            ::write(keyboard.get(), "late\n", 5);
        }
    });
    EXPECT_THROW(get_console_input("name"), KeyboardInterrupt);
    // Releases the helper thread, which is joined at the end of the test and would otherwise wait
    // out its full patience.
    ended.set_value();
    EXPECT_TRUE(pressed);
    // The exception leaves the interrupt pending, so it can still be taken once.
    EXPECT_TRUE(interrupt::take());
}

TEST(DictionaryObject, SharesValuesButNotKeysWithItsSource) {
    std::map<std::string, other::DictionaryObject::Value> source{{"nested", std::make_shared<Json>()}};
    const other::DictionaryObject record(source);
    // Reaches the source too, as both maps point to the same value. The key added to the source
    // afterwards is unknown to the record, whose map is a copy.
    record["nested"]["changed"] = true;
    source["later"] = source["nested"];

    EXPECT_EQ(json::dump(*source["nested"]), R"({"changed": true})");
    EXPECT_THROW(record["later"], KeyError);
    EXPECT_EQ(other::DictionaryObject::from_json({{"dataset", "cars"}})["dataset"], "cars");
}

TEST(Paths, TellsNamesThatLeadOut) {
    for (const char* path : {"a", "a/b", "a/../b", "./a", "..a", "a/..", ""}) {
        EXPECT_TRUE(paths::stays_inside(path)) << path;
    }
    // What counts is whether a path climbs above its start at any point: "a/../../a" goes 1, 0, -1
    // and is out, although it ends one level down again. "..a" above is an ordinary name.
    for (const char* path : {"/a", "..", "../a", "a/../..", "a/../../a", "./.."}) {
        EXPECT_FALSE(paths::stays_inside(path)) << path;
    }
    EXPECT_TRUE(paths::contains("/data/set/", "/data/set/train"));
    EXPECT_TRUE(paths::contains("/data/set/", "/data/set"));
    // Whole components are compared, so a common beginning of the text is not enough.
    EXPECT_FALSE(paths::contains("/data/set", "/data/set2"));
}

}  // namespace
}  // namespace orvex::operations
