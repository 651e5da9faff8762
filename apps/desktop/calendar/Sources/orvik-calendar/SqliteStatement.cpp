/*
 * Wraps the SQLite C API in a connection, a prepared statement and a transaction guard. Each
 * releases its handle in its destructor and turns a failing result code into a thrown Error.
 * Statements bind parameters in a chain, step through rows and read columns by index, and the
 * optional readers give nullopt for NULL.
 */
#include "SqliteStatement.hpp"

#include "orvik/text.h"

namespace orvik::calendar::sqlite {

Connection::Connection(const std::string& path) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    // A failed open can still leave a handle that holds the error message, so the message is read
    // and the handle closed before throwing.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(message);
    }
    // Another process (the user's own tools, the tests) may be writing at the same time.
    sqlite3_busy_timeout(db_, 2000);
    exec("PRAGMA foreign_keys = ON");
}

Connection::~Connection() { sqlite3_close(db_); }

void Connection::exec(const char* sql) {
    char* message = nullptr;
    if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw Error(text, rc);
    }
}

// On a prepare error the message and code come from the connection.
Statement::Statement(Connection& connection, const char* sql) : connection_(connection) {
    if (sqlite3_prepare_v2(connection.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
        throw Error(connection.lastError(), connection.lastCode());
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
void check(int rc, Connection& connection) {
    if (rc != SQLITE_OK) throw Error(connection.lastError(), rc);
}
} // namespace

Statement& Statement::bind(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value), connection_);
    return *this;
}
Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value), connection_);
    return *this;
}
Statement& Statement::bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before the statement
    // runs.
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT), connection_);
    return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, *value) : bindNull(index);
}
Statement& Statement::bind(int index, const std::optional<double>& value) {
    return value ? bind(index, *value) : bindNull(index);
}
Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
    return value ? bind(index, *value) : bindNull(index);
}
Statement& Statement::bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index), connection_);
    return *this;
}

// The message is taken before sqlite3_reset, and the reset leaves the statement ready to run again
// after the throw.
bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    std::string message = connection_.lastError();
    sqlite3_reset(stmt_);
    throw Error(message, rc);
}

// Runs statements whose rows are not wanted, discarding any rows and stopping at the first error.
void Statement::run() {
    while (step()) {
    }
}

// Bindings are cleared as well, so a rerun sees NULL for any parameter not bound again.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

// A NULL column gives an empty string, and bytes that are not valid UTF-8 are repaired rather than
// returned as they are. The length is read after sqlite3_column_text, as SQLite requires.
std::string Statement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!bytes) return {};
    std::string_view raw(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    return orvik::text::isValidUtf8(raw) ? std::string(raw) : orvik::text::repairUtf8(raw);
}

std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}
std::optional<double> Statement::optionalReal(int column) const {
    if (isNull(column)) return std::nullopt;
    return real(column);
}
std::optional<int64_t> Statement::optionalInteger(int column) const {
    if (isNull(column)) return std::nullopt;
    return integer(column);
}

// IMMEDIATE takes the write lock at BEGIN, waiting up to the busy timeout, so later writes inside
// the transaction do not fail on a lock.
Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.exec("BEGIN IMMEDIATE"); }

// Rolls back any uncommitted transaction, including one whose COMMIT threw, and ignores the
// rollback's result.
Transaction::~Transaction() {
    if (open_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// open_ is cleared only after COMMIT succeeds, so a failed commit is still rolled back by the
// destructor.
void Transaction::commit() {
    connection_.exec("COMMIT");
    open_ = false;
}

} // namespace orvik::calendar::sqlite
