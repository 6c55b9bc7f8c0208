/*
 * Downloads a shared file in one or two requests and streams it to disk. The first reply is
 * searched for a warning cookie; when that has a value, the same address is requested again with
 * the value added, and otherwise the first reply is taken for the file. The body then goes piece
 * by piece into the destination while a progress bar advances.
 */
#include <fcntl.h>
#include <fmt/core.h>

#include "orvex/base/console.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/transport/detail/byte_bar.hpp"
#include "orvex/transport/http.hpp"

namespace orvex::http {
namespace {

/// Printed in place of a cookie's value, which may open a session.
constexpr std::string_view MASK = "********";

/// Lists the reply's cookies up to the download warning, and returns its value, or the empty text.
std::string find_confirm_value(const net::ReplyHead& head) {
    for (const auto& [header, value] : head.headers) {
        // The cookie's name and value stand before the first semicolon, its attributes after:
        // "download_warning_a=xyz; Path=/" yields "xyz".
        const auto cookie = text::split(value, ';').front();
        const auto equals = cookie.find('=');
        if (header != "set-cookie" || equals == std::string_view::npos) {
            continue;
        }
        const auto name = text::trim(cookie.substr(0, equals));
        console::print_line(fmt::format("{} : {}", name, MASK));
        if (name.starts_with("download_warning")) {
            return std::string(text::trim(cookie.substr(equals + 1)));
        }
    }
    return {};
}

net::ReplyStream open_shared_file(const std::string& id) {
    const auto url =
        fmt::format("{}/u/0/uc?export=download&id={}", settings::get("FILE_SHARING_URL", "https://files.example.com"),
                    net::percent_encode(id));
    // One client serves both requests, so that the cookies of the first reply can go along with
    // the confirmation.
    net::HttpClient session;
    auto reply = session.open({.url = url, .use_cookies = true});
    const auto confirm = find_confirm_value(reply.head());
    if (confirm.empty()) {
        return reply;
    }
    console::print_line(fmt::format("id : {}, confirm : {}", id, MASK));
    return session.open({.url = url + "&confirm=" + net::percent_encode(confirm), .use_cookies = true});
}

}  // namespace

void download_file_from_google_drive(const std::string& id, const std::filesystem::path& destination,
                                     std::int64_t total_size) {
    auto reply = open_shared_file(id);
    if (!reply.head().ok()) {
        throw Error(fmt::format("the file-sharing service answered with status {}", reply.head().status));
    }
    ProgressBar bar(detail::byte_bar(total_size));
    // Opening with O_TRUNC empties an existing file at once, so it has to come after the status
    // check.
    files::File file(destination, O_WRONLY | O_CREAT | O_TRUNC);
    // An empty piece marks the end of the body.
    for (auto piece = reply.read(); !piece.empty(); piece = reply.read()) {
        bar.advance(std::ssize(piece));
        file.write(piece);
    }
    file.close();
}

}  // namespace orvex::http
