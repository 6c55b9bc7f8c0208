/*
 * Packs a folder into a zip beside it, and unpacks zip and tar archives, through libarchive. Both
 * directions hold an `Archive`, which frees the library's handle, keeps the thread's locale
 * switched and turns negative results into Error. Packing lists the folder first, writes a draft
 * in a temporary folder and renames it into place at the end. Unpacking picks the format by file
 * name, then takes the entries in archive order and tests names and link targets before writing.
 */
#include <algorithm>
#include <array>
#include <clocale>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include "orvex/io/files.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/io/paths.hpp"

namespace orvex::operations {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t BLOCK_SIZE = 64 * 1024;
constexpr std::array TAR_ENDINGS{".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz"};

/// A libarchive handle. The library converts entry names through the locale, so this thread's is UTF-8 meanwhile.
class Archive {
public:
    Archive(archive* handle, Path path) : handle_(handle), path_(std::move(path)) {}
    // Must run on the thread that constructed the object, because `uselocale` affects the calling
    // thread alone.
    ~Archive() {
        archive_free(handle_);
        ::uselocale(previous_locale_);
    }

    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    archive* get() const { return handle_; }

    /// Passes a call's result on unless it reports a failure.
    auto check(auto result) const {
        // libarchive's warnings are negative too, so they also throw. ARCHIVE_EOF is 1 and byte
        // counts are zero or more, so both reach the caller's loop.
        if (result < 0) {
            const char* reason = archive_error_string(handle_);
            throw Error(fmt::format("{}: {}", path_.string(), reason != nullptr ? reason : "damaged archive"));
        }
        return result;
    }

private:
    static locale_t utf8_locale() {
        static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        return locale;
    }

    archive* handle_;
    Path path_;
    locale_t previous_locale_ = ::uselocale(utf8_locale());
};

void pack(const Archive& zip, const Path& path, const Path& name) {
    struct stat status {};
    // `stat` follows links, so a link to a file is stored as that file's contents. A link to a
    // folder becomes a folder entry with nothing in it, because the iterator in `zip_folder`
    // doesn't descend into links.
    if (::stat(path.c_str(), &status) != 0) {
        throw_errno(path);
    }
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_copy_stat(entry.get(), &status);
    archive_entry_copy_pathname(entry.get(), name.c_str());
    zip.check(archive_write_header(zip.get(), entry.get()));

    if (S_ISREG(status.st_mode)) {
        files::File file(path, O_RDONLY);
        std::string block(BLOCK_SIZE, '\0');
        while (const auto size = file.read(block.data(), block.size())) {
            zip.check(archive_write_data(zip.get(), block.data(), size));
        }
    }
}

/// A zip without entries is its closing record alone, which libarchive writes but doesn't recognise.
bool is_empty_zip(const Path& path) {
    constexpr std::size_t CLOSING_RECORD_SIZE = 22;
    // The size is compared first, so a large archive isn't read into memory whole.
    return fs::file_size(path) == CLOSING_RECORD_SIZE && files::read(path).starts_with("PK\5\6");
}

bool leads_down(const char* name) {
    // Two dots anywhere are enough to refuse: "../a" fails, and so does "a..b". "a/b.txt" passes.
    return name[0] != '/' && std::string_view(name).find("..") == std::string_view::npos;
}

/// Joins an entry's name to `destination`. The name is harmless, but a link that was there before may not be.
Path place_of(const Path& destination, const char* name) {
    auto place = destination / name;
    if (!paths::contains(destination, place)) {
        throw Error(fmt::format("{} leads out of {}", place.string(), destination.string()));
    }
    return place;
}

void unpack_contents(const Archive& source, const Path& target) {
    files::File file(target, O_WRONLY | O_CREAT | O_TRUNC);
    std::string block(BLOCK_SIZE, '\0');
    while (const auto size = source.check(archive_read_data(source.get(), block.data(), block.size()))) {
        file.write(std::string_view(block).substr(0, size));
    }
    file.close();
}

void unpack(const Archive& source, archive_entry* entry, const Path& destination) {
    const char* name = archive_entry_pathname(entry);
    const char* symbolic_link = archive_entry_symlink(entry);
    const char* hard_link = archive_entry_hardlink(entry);
    if (name == nullptr) {
        throw Error("the archive holds an entry whose name can't be read");
    }
    // An entry that fails the test is skipped without an error and the rest is still unpacked.
    // Null stands for a link the entry doesn't have, and passes.
    if (!std::ranges::all_of(std::array{name, symbolic_link, hard_link},
                             [](const char* path) { return path == nullptr || leads_down(path); })) {
        return;
    }

    const auto target = place_of(destination, name);
    if (archive_entry_filetype(entry) == AE_IFDIR) {
        fs::create_directories(target);
        return;
    }
    fs::create_directories(target.parent_path());
    // A link already at the target has to go, or the contents would be written through it into the
    // file it points to. For a new link the place must be free, as `create_symlink` doesn't
    // overwrite.
    if (symbolic_link != nullptr || fs::is_symlink(target)) {
        fs::remove(target);
    }
    if (symbolic_link != nullptr) {
        fs::create_symlink(symbolic_link, target);
    } else if (hard_link != nullptr) {
        // A hard link becomes a copy, so the file it names must already be there, normally from an
        // earlier entry.
        files::copy(place_of(destination, hard_link), target);
    } else if (archive_entry_filetype(entry) == AE_IFREG) {
        unpack_contents(source, target);
    }
}

}  // namespace

Path zip_folder(const Path& source) {
    auto folder = source;
    // With "/a/data/" the file name is empty and the result would be "/a/data/.zip", inside the
    // folder. Made absolute, normalised and cut back to "/a/data", it gives "/a/data.zip".
    if (folder.filename().empty() || folder.filename() == "." || folder.filename() == "..") {
        // The archive goes beside the folder, which takes the folder's real name.
        folder = fs::absolute(source / "").lexically_normal().parent_path();
    }
    std::vector<fs::directory_entry> entries(fs::recursive_directory_iterator(folder), {});
    // Directory order is unspecified. Sorting makes the entry order repeatable and puts a folder
    // ahead of its contents.
    std::ranges::sort(entries);

    Path result = folder.string() + ".zip";
    // The draft sits under the result's own parent, so the final rename normally stays on one file
    // system. Until then an earlier zip of that name is untouched.
    const files::TemporaryFolder workshop(fs::absolute(result).parent_path());
    const auto draft = workshop.path() / "draft";
    const Archive zip(archive_write_new(), result);
    zip.check(archive_write_set_format_zip(zip.get()));
    zip.check(archive_write_open_filename(zip.get(), draft.c_str()));
    for (const auto& entry : entries) {
        if (entry.is_directory() || entry.is_regular_file()) {
            pack(zip, entry.path(), entry.path().lexically_relative(folder));
        }
    }
    // Closing writes the zip's directory and can still fail. It has to be checked before the
    // rename, since the destructor ignores the result of `archive_free`.
    zip.check(archive_write_close(zip.get()));
    fs::rename(draft, result);
    return result;
}

void unzip_file(const Path& source, const Path& destination) {
    const Archive reader(archive_read_new(), source);
    const auto is_named = [&](const char* ending) { return source.native().ends_with(ending); };
    if (is_named(".zip")) {
        if (is_empty_zip(source)) {
            return;
        }
        // The seeking reader starts from the directory at the end, so it refuses a truncated archive at once.
        archive_read_support_format_zip_seekable(reader.get());
    } else if (std::ranges::any_of(TAR_ENDINGS, is_named)) {
        // The name settles only that it is a tar. The compression is recognised from the data, so
        // a gzipped file named ".tar" opens too.
        archive_read_support_format_tar(reader.get());
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_filter_bzip2(reader.get());
        archive_read_support_filter_xz(reader.get());
    } else {
        throw Error(source.string() + " is not named like a zip or tar archive");
    }

    reader.check(archive_read_open_filename(reader.get(), source.c_str(), BLOCK_SIZE));
    archive_entry* entry = nullptr;
    while (reader.check(archive_read_next_header(reader.get(), &entry)) != ARCHIVE_EOF) {
        unpack(reader, entry, destination);
    }
}

}  // namespace orvex::operations
