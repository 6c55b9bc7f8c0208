#include "orvex/io/files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "orvex/base/error.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/base/uuid.hpp"

namespace orvex::files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t BLOCK_SIZE = 64 * 1024;

/// A draft is this followed by a UUID.
constexpr std::string_view DRAFT_PREFIX = ".orvex-";

void for_each_block(File& file, const auto& consume) {
    const auto block = std::make_unique_for_overwrite<char[]>(BLOCK_SIZE);
    while (const auto size = file.read(block.get(), BLOCK_SIZE)) {
        consume(std::string_view(block.get(), size));
    }
}

struct stat status_of(const File& file) {
    struct stat status {};
    if (::fstat(file.descriptor(), &status) != 0) {
        throw_errno(file.path());
    }
    return status;
}

}  // namespace

File::File(fs::path path, int flags, mode_t mode)
    : path_(std::move(path)), descriptor_(::open(path_.c_str(), flags | O_CLOEXEC, mode), path_.c_str()) {}

File::File(const File& folder, const std::string& name, int flags, mode_t mode)
    : path_(folder.path() / name),
      descriptor_(::openat(folder.descriptor(), name.c_str(), flags | O_CLOEXEC, mode), path_.c_str()) {}

File::File(fs::path path, FileDescriptor descriptor) : path_(std::move(path)), descriptor_(std::move(descriptor)) {}

std::optional<File> File::unnamed(const File& folder) {
    FileDescriptor descriptor(::openat(folder.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (descriptor) {
        return File(folder.path(), std::move(descriptor));
    }
    // A kernel that doesn't know the flag takes it for O_DIRECTORY alone.
    if (errno == EOPNOTSUPP || errno == EISDIR) {
        return std::nullopt;
    }
    throw_errno(folder.path());
}

std::size_t File::read(char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const auto count = TEMP_FAILURE_RETRY(::read(descriptor(), buffer + filled, size - filled));
        if (count < 0) {
            throw_errno(path_);
        }
        if (count == 0) {
            break;
        }
        filled += count;
    }
    return filled;
}

void File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto count = TEMP_FAILURE_RETRY(::write(descriptor(), bytes.data(), bytes.size()));
        if (count < 0) {
            throw_errno(path_);
        }
        bytes.remove_prefix(count);
    }
}

void File::sync() {
    if (::fsync(descriptor()) != 0) {
        throw_errno(path_);
    }
}

std::uintmax_t File::size() const {
    return status_of(*this).st_size;
}

void File::close() {
    if (descriptor_ && ::close(descriptor_.release()) != 0) {
        throw_errno(path_);
    }
}

void File::clear() {
    // An empty file is left alone: after a truncation, ext4 starts writing the file out as soon as it is closed.
    const auto size = ::lseek(descriptor(), 0, SEEK_END);
    if (size < 0 || (size > 0 && ::ftruncate(descriptor(), 0) != 0) || ::lseek(descriptor(), 0, SEEK_SET) != 0) {
        throw_errno(path_);
    }
}

void File::link(const File& folder, const std::string& name) const {
    if (::linkat(descriptor(), "", folder.descriptor(), name.c_str(), AT_EMPTY_PATH) == 0) {
        return;
    }
    // Linking a descriptor takes a capability; a process may still link its own through their names in /proc.
    if (errno == ENOENT || errno == EPERM) {
        const auto own = fmt::format("/proc/self/fd/{}", descriptor());
        if (::linkat(AT_FDCWD, own.c_str(), folder.descriptor(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return;
        }
    }
    throw_errno(folder.path() / name);
}

std::string read(const fs::path& path) {
    File file(path, O_RDONLY);
    std::string bytes;
    bytes.reserve(file.size());  // A large file would take twice its size while the text grew.
    for_each_block(file, [&](std::string_view block) { bytes += block; });
    return bytes;
}

void sync_file_system(const fs::path& path) {
    sync_file_system(File(path, O_RDONLY));
}

void sync_file_system(const File& file) {
    if (::syncfs(file.descriptor()) != 0) {
        throw_errno(file.path());
    }
}

void write(const fs::path& path, std::string_view bytes) {
    File file(path, O_WRONLY | O_CREAT | O_TRUNC);
    file.write(bytes);
    file.close();
}

namespace {

/// `replace`, with a draft whose name ends in `suffix`.
void replace_through(const fs::path& path, const std::function<void(File& draft)>& write_to, mode_t mode,
                     const std::string& suffix) {
    const auto existing = fs::status(path);
    if (fs::exists(existing) ? !fs::is_regular_file(existing) : fs::is_symlink(path)) {
        // A device, a pipe or a link to nothing is written to, never renamed over.
        File file(path, O_WRONLY | O_CREAT | O_TRUNC);
        write_to(file);
        return file.close();
    }
    if (fs::exists(existing) && ::access(path.c_str(), W_OK) != 0) {
        throw_errno(path);  // A rename would not ask.
    }

    const auto target = fs::exists(existing) ? fs::canonical(path) : path;
    const auto draft = target.parent_path() / (new_draft_name() + suffix);
    try {
        File file(draft, O_WRONLY | O_CREAT | O_EXCL, mode);
        ScopeExit discard([&] { ::unlink(draft.c_str()); });
        if (fs::exists(existing)) {
            fs::permissions(draft, existing.permissions());
        }
        write_to(file);
        file.sync();
        file.close();
        fs::rename(draft, target);
        discard.release();
    } catch (const std::system_error& failure) {
        // The draft is a name that the caller never gave, and is gone by now: what failed is the file's replacement.
        if (std::string_view(failure.what()).find(draft.filename().native()) == std::string_view::npos) {
            throw;
        }
        throw std::system_error(failure.code(), path.string());
    }
}

}  // namespace

void replace(const fs::path& path, std::string_view bytes, mode_t mode) {
    replace(
        path, [&](File& draft) { draft.write(bytes); }, mode);
}

void replace(const fs::path& path, const std::function<void(File& draft)>& write_to, mode_t mode) {
    replace_through(path, write_to, mode, "");
}

void replace_by_name(const fs::path& path, const std::function<void(File& draft)>& write_to, mode_t mode) {
    replace_through(path, write_to, mode, path.extension().native());
}

bool is_draft_name(std::string_view name) {
    if (!name.starts_with(DRAFT_PREFIX)) {
        return false;
    }
    const auto uuid = name.substr(DRAFT_PREFIX.size());
    constexpr std::string_view FORM = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    return uuid.size() == FORM.size() && std::ranges::equal(uuid, FORM, [](char given, char form) {
               return form == '-' ? given == '-' : std::isxdigit(static_cast<unsigned char>(given)) != 0;
           });
}

std::string new_draft_name() {
    return std::string(DRAFT_PREFIX) + make_uuid();
}

void remove_drafts(const fs::path& folder) {
    remove_drafts(Folder(folder));
}

void copy(const fs::path& source, const fs::path& destination) {
    File from(source, O_RDONLY);
    const auto from_status = status_of(from);
    if (S_ISDIR(from_status.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), source);
    }

    // The destination is emptied only once it is known not to be the source.
    File to(destination, O_WRONLY | O_CREAT);
    const auto to_status = status_of(to);
    if (from_status.st_dev == to_status.st_dev && from_status.st_ino == to_status.st_ino) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                source.string() + " and " + destination.string() + " are the same file");
    }
    if (to_status.st_size > 0 && ::ftruncate(to.descriptor(), 0) != 0) {
        throw_errno(destination);
    }

    // The kernel copies what it can. Whatever it leaves, for any reason, goes the plain way, which reports failures.
    auto left = from_status.st_size;
    for (ssize_t copied = 1; left > 0 && copied > 0; left -= std::max<ssize_t>(copied, 0)) {
        copied = ::copy_file_range(from.descriptor(), nullptr, to.descriptor(), nullptr, left, 0);
    }
    for_each_block(from, [&](std::string_view block) { to.write(block); });
    to.close();
}

void remove(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        throw_errno(path);
    }
}

namespace {

/// The SHA-256 of what `feed` hands to the function that it is given, in lower-case hexadecimal.
std::string sha256_of_all(const auto& feed) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit(hash.get(), EVP_sha256()) != 1) {
        throw Error("SHA-256 is not available");
    }
    feed([&](std::string_view bytes) { EVP_DigestUpdate(hash.get(), bytes.data(), bytes.size()); });
    std::array<unsigned char, 32> digest{};
    EVP_DigestFinal(hash.get(), digest.data(), nullptr);
    return fmt::format("{:02x}", fmt::join(digest, ""));
}

}  // namespace

std::string sha256(const fs::path& path) {
    File file(path, O_RDONLY);
    return sha256_of_all([&](const auto& consume) { for_each_block(file, consume); });
}

std::string sha256_of(std::string_view bytes) {
    return sha256_of_all([&](const auto& consume) { consume(bytes); });
}

TemporaryFolder::TemporaryFolder(const fs::path& parent) {
    std::string pattern = parent / "orvex-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw_errno(pattern);
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace orvex::files
