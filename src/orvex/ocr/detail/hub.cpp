/*
 * Looks up model files on the Hugging Face hub and downloads them into its cache. `address` builds
 * a file's URL, `look_up` asks the hub for the commit and for the blob's hash and size, and
 * `download` fetches the blob and checks it against them. A blob gets its final name only after
 * that check, under a lock shared between processes.
 */
#include "orvex/ocr/detail/hub.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>
#include <sys/file.h>

#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/ocr/errors.hpp"
#include "orvex/transport/http.hpp"

namespace orvex::ocr::detail::hub {
namespace {

namespace fs = std::filesystem;

// The length of a hash tells its kind: 40 digits are git's SHA-1 of a blob, 64 the SHA-256 of a
// large file's contents.
constexpr std::size_t SHA1_DIGITS = 40;
constexpr std::size_t SHA256_DIGITS = 64;
constexpr int MAX_REDIRECTS = 5;
constexpr Seconds LOCK_INTERVAL{0.2};

// The order of the names is their precedence. A variable that is set but empty counts as unset.
std::optional<std::string> first_set(std::initializer_list<const char*> variables) {
    for (const auto* name : variables) {
        if (auto value = settings::variable(name); value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

fs::path cache_root() {
    // These two name the cache itself, HF_HOME the folder above it. HOME is required only if
    // nothing else is set, and then gives ".cache/huggingface/hub" below it.
    if (const auto cache = first_set({"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"})) {
        return *cache;
    }
    if (const auto home = first_set({"HF_HOME"})) {
        return fs::path(*home) / "hub";
    }
    const auto caches = first_set({"XDG_CACHE_HOME"});
    return (caches ? fs::path(*caches) : fs::path(settings::required_variable("HOME")) / ".cache") / "huggingface/hub";
}

std::string endpoint() {
    const auto base = first_set({"HF_ENDPOINT"}).value_or("https://huggingface.co");
    // Drops trailing slashes, since `address` adds its own. If there is nothing but slashes, npos
    // + 1 is 0 and the result is empty.
    return base.substr(0, base.find_last_not_of('/') + 1);
}

/// The hub describes a large file in the reply that redirects to its storage, so only redirects within the hub, such
/// as that of a renamed repository, are followed.
net::ReplyHead head_of(std::string url) {
    net::HttpClient client;
    // Scheme and host. The search starts behind the scheme's own two slashes, so it finds the one
    // that begins the path.
    const auto origin = url.substr(0, url.find('/', url.find("//") + 2));
    for (int redirects = 0;; ++redirects) {
        // Without "identity" the reply could give the length of a compressed form instead of the
        // file's.
        net::ReplyHead reply = client.send(
            {.method = "HEAD", .url = url, .headers = {{"Accept-Encoding", "identity"}}, .follow_redirects = false});
        const auto location = reply.header("location").value_or("");
        // A location with a host of its own does not start with a slash and is left alone. After
        // five redirects the sixth reply is returned as it is.
        if (!location.starts_with('/') || reply.header("x-linked-etag") || redirects == MAX_REDIRECTS) {
            return reply;
        }
        url = origin + std::string(location);
    }
}

std::string hash_in(std::optional<std::string_view> header) {
    // An ETag such as W/"abc" is reduced to abc. A missing header becomes an empty text, which is
    // no hash and throws.
    auto hash = text::replace_all(text::replace_all(header.value_or(""), "W/", ""), "\"", "");
    if (!is_hash(hash)) {
        throw ModelError("the hub did not identify the file");
    }
    return hash;
}

std::string git_hash(const fs::path& file) {
    const auto contents = files::read(file);
    // Git hashes a header along with the contents: for "hello" it is "blob 5", a zero byte and
    // then "hello".
    const auto object = fmt::format("blob {}", contents.size()) + '\0' + contents;
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    ::SHA1(reinterpret_cast<const unsigned char*>(object.data()), object.size(), digest.data());
    return fmt::format("{:02x}", fmt::join(digest, ""));
}

bool holds(const fs::path& file, const Blob& blob) {
    // Existence and size are checked first, as they cost far less than hashing. Without a known
    // size the hash decides alone.
    return fs::exists(file) && (!blob.size || std::cmp_equal(fs::file_size(file), *blob.size)) &&
           (blob.hash.size() == SHA256_DIGITS ? files::sha256(file) : git_hash(file)) == blob.hash;
}

/// The lock that the hub's other clients take for the same blob. It lasts as long as the file is open.
files::File lock(const fs::path& blob_file) {
    // For <root>/models--a--b/<folder>/<hash> the lock is <root>/.locks/models--a--b/<hash>.lock.
    const auto repository = blob_file.parent_path().parent_path();
    const auto folder = repository.parent_path() / ".locks" / repository.filename();
    fs::create_directories(folder);
    files::File file(folder / (blob_file.filename().string() + ".lock"), O_CREAT | O_RDWR);
    // Tries without blocking, so that the wait can be reported, once, and then tries again every
    // 0.2 s. Any errno but EWOULDBLOCK is a real failure.
    for (bool told = false; ::flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0; told = true) {
        if (errno != EWOULDBLOCK) {
            throw_errno(file.path());
        }
        if (!told) {
            log::info("waiting for another download of the same model...");
        }
        loop::pause(LOCK_INTERVAL);
    }
    return file;
}

}  // namespace

bool is_offline() {
    // The first variable that is not empty decides: with HF_HUB_OFFLINE=0, TRANSFORMERS_OFFLINE=1
    // has no effect.
    const auto value = text::lower(first_set({"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"}).value_or(""));
    return value == "1" || value == "on" || value == "yes" || value == "true";
}

fs::path cache_folder(const std::string& repository) {
    return cache_root() / ("models--" + text::replace_all(repository, "/", "--"));
}

std::string address(const std::string& repository, const std::string& revision, const std::string& name) {
    return fmt::format("{}/{}/resolve/{}/{}", endpoint(), repository, revision, name);
}

bool is_hash(std::string_view text) {
    // Capitals are refused. Hashes are compared as text, and `git_hash` writes small letters.
    return (text.size() == SHA1_DIGITS || text.size() == SHA256_DIGITS) &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Entry look_up(const std::string& url) {
    const auto reply = head_of(url);
    const auto commit = reply.header("x-repo-commit");
    // The hub names the commit in its answer for a missing file, where a cache in front of it may say no more than
    // the status. Another code names a missing repository or revision.
    if (reply.status == 404 && reply.header("x-error-code").value_or("EntryNotFound") == "EntryNotFound") {
        // A missing file is an answer and not an error: the entry has no blob, and its commit is
        // empty if the hub named none.
        return {.commit = commit ? hash_in(commit) : ""};
    }
    if (reply.status >= 400) {
        throw ModelError(fmt::format("the hub answered with status {}", reply.status));
    }
    const auto linked_hash = reply.header("x-linked-etag");
    // For a large file, or a reply that is still a redirect, "content-length" would not be the
    // length of the file itself.
    const auto size = reply.header(reply.ok() && !linked_hash ? "content-length" : "x-linked-size");
    return {.commit = hash_in(commit),
            .blob = Blob{.hash = hash_in(linked_hash ? linked_hash : reply.header("etag")),
                         .size = text::to_number<std::int64_t>(size.value_or(""))}};
}

void download(const std::string& url, const Blob& blob, const fs::path& destination) {
    const auto turn = lock(destination);
    // Checked under the lock, because another process may have finished the blob during the wait.
    // The rename below comes after the check of the hash, so a file of this name needs no second
    // one.
    if (fs::exists(destination)) {
        return;
    }
    fs::create_directories(destination.parent_path());
    const fs::path partial = destination.string() + ".incomplete";
    // An earlier run may have stopped between the download and the rename. Its file is then used
    // without fetching anything.
    if (!holds(partial, blob)) {
        // Without a size there is no telling a beginning from a damaged whole.
        const bool resume = fs::exists(partial) && std::cmp_less(fs::file_size(partial), blob.size.value_or(0));
        loop::run_until_complete(http::download_file_from_url(
            url, partial,
            {.known_file_size = blob.size, .with_progress_bar = console::is_terminal(stdout), .resume = resume}));
        if (!holds(partial, blob)) {
            // A resumed file is hashed from its start, so a bad beginning shows up here. Removing
            // it makes the next attempt start afresh instead of resuming it.
            fs::remove(partial);
            throw ModelError("the download does not have the hash that the hub announced");
        }
    }
    // Synced before the rename, or a crash could leave the final name on contents that never
    // reached the disk.
    files::File(partial, O_RDONLY).sync();
    fs::rename(partial, destination);
}

}  // namespace orvex::ocr::detail::hub
