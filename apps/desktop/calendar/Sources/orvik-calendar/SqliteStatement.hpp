#pragma once
// A thin RAII layer over SQLite: one connection, prepared statements with bound values.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvik::calendar::sqlite {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
    Error(const std::string& message, int code)
        : std::runtime_error(message), busy((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) {}
    // Another connection held the database longer than the busy timeout; trying again may work.
    bool busy = false;
};

class Connection {
public:
    // Opens (creating when missing) the database file at `path`.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    // Runs fixed SQL text that takes no values.
    void exec(const char* sql);
    std::string lastError() const { return sqlite3_errmsg(db_); }
    int lastCode() const { return sqlite3_extended_errcode(db_); }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Connection& connection, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, const std::string& value);
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bind(int index, const std::optional<double>& value);
    Statement& bind(int index, const std::optional<int64_t>& value);
    Statement& bindNull(int index);

    // True while rows come; throws Error when SQLite fails.
    bool step();
    // Runs a statement that yields no rows.
    void run();
    void reset();

    bool isNull(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;
    // Never-valid UTF-8 from outside writers is repaired, so every text the helper writes is valid.
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::optional<double> optionalReal(int column) const;
    std::optional<int64_t> optionalInteger(int column) const;

private:
    Connection& connection_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Begins an immediate transaction and rolls it back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    void commit();

private:
    Connection& connection_;
    bool open_ = true;
};

} // namespace orvik::calendar::sqlite
