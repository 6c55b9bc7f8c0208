#include "orvex/data/detail/record_store.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "orvex/data/config.hpp"
#include "orvex/data/errors.hpp"

namespace orvex::record_store {
namespace {

constexpr int BUSY_LIMIT_MS = 30'000;
/// What a transaction holds open: the records, their journal and, while the journal is made, their folder.
constexpr int FILES_AT_ONCE = 3;

constexpr const char* SCHEMA = R"(
    CREATE TABLE IF NOT EXISTS accounts (
        username TEXT PRIMARY KEY,
        token TEXT NOT NULL,
        is_main INTEGER NOT NULL,
        project_key TEXT
    );
    CREATE TABLE IF NOT EXISTS algorithms (
        name TEXT PRIMARY KEY,
        field_name TEXT NOT NULL,
        subfield_name TEXT NOT NULL,
        label_format TEXT NOT NULL
    );
)";

/// The file holds the token. It is made without being opened: closing a descriptor of it would drop the locks that
/// other threads' connections hold. SQLite gives its journal the same permissions.
void create_for_owner_only(const std::filesystem::path& path) {
    if (::mknod(path.c_str(), S_IFREG | S_IRUSR | S_IWUSR, 0) != 0 && errno != EEXIST) {
        throw_errno(path);
    }
}

}  // namespace

void transact(const std::function<void(const Session&)>& work) {
    const auto path = config::create_home() / "records.db";
    create_for_owner_only(path);
    try {
        SQLite::Database database(path.string(), SQLite::OPEN_READWRITE, BUSY_LIMIT_MS);
        // A removed token is overwritten, not just marked as free space.
        database.exec("PRAGMA secure_delete = ON");
        // Taking the write lock first makes a busy store a wait; upgrading to it later could only fail.
        SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
        database.exec(SCHEMA);
        work(Session(database));
        transaction.commit();
    } catch (const SQLite::Exception&) {
        const RecordStoreError failure("couldn't use the records in " + path.string());
        // SQLite tells of a file that it couldn't open, not why: of a want of descriptors, the system can tell.
        try {
            throw_if_out_of_files(FILES_AT_ONCE);
        } catch (const std::system_error&) {
            std::throw_with_nested(failure);
        }
        std::throw_with_nested(failure);
    }
}

}  // namespace orvex::record_store
