#include "orvex/data/detail/record_store.hpp"

#include <cerrno>

#include <sqlite3.h>
#include <sys/stat.h>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/data/config.hpp"
#include "orvex/data/errors.hpp"

namespace orvex::record_store {
namespace {

constexpr int BUSY_LIMIT_MS = 30'000;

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
    } catch (const SQLite::Exception& failure) {
        const auto refusal = RecordStoreError("couldn't use the records in " + path.string());
        if (failure.getErrorCode() == SQLITE_CANTOPEN) {
            // SQLite doesn't say why. The file itself is not opened to find out: closing it would drop the locks of
            // the other connections.
            try {
                check_descriptor_to_spare();
            } catch (const std::system_error&) {
                std::throw_with_nested(refusal);
            }
        }
        std::throw_with_nested(refusal);
    }
}

}  // namespace orvex::record_store
