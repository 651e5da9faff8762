#include "SqliteSchema.hpp"

#include "SqliteStatement.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace orvik::calendar {
namespace {

// Statuses: 0 not determined, 1 restricted, 2 denied, 3 full access, 4 write only.
// `prompt_answer` is what the user answers when asked for access; NULL leaves the prompt open.
// Tables made without the store's defaults (a test's fixture) have never been asked, and their
// user allows full access when asked.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS access (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  status INTEGER NOT NULL DEFAULT 0,
  prompt_answer INTEGER
);
INSERT OR IGNORE INTO access (id, status, prompt_answer) VALUES (1, 0, 3);

CREATE TABLE IF NOT EXISTS calendars (
  id TEXT PRIMARY KEY,
  position INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  source_id TEXT,
  source_title TEXT NOT NULL DEFAULT '',
  source_type INTEGER NOT NULL DEFAULT 0,
  source_is_delegate INTEGER NOT NULL DEFAULT 0,
  red REAL,
  green REAL,
  blue REAL,
  is_subscribed INTEGER NOT NULL DEFAULT 0,
  type INTEGER NOT NULL DEFAULT 0,
  writable INTEGER NOT NULL DEFAULT 1,
  is_default INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS events (
  row INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  external_id TEXT,
  calendar_id TEXT,
  title TEXT,
  start REAL NOT NULL,
  end REAL NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  url TEXT,
  location TEXT,
  notes TEXT,
  organizer_is_me INTEGER,
  availability INTEGER NOT NULL DEFAULT 0,
  repeat TEXT CHECK (repeat IN ('daily', 'weekly')),
  repeat_interval INTEGER NOT NULL DEFAULT 1 CHECK (repeat_interval >= 1),
  repeat_count INTEGER,
  repeat_until REAL,
  master_row INTEGER REFERENCES events(row) ON DELETE CASCADE,
  original_start REAL
);
CREATE INDEX IF NOT EXISTS events_by_id ON events(id);
CREATE INDEX IF NOT EXISTS events_by_start ON events(start);
CREATE INDEX IF NOT EXISTS events_by_master ON events(master_row);

CREATE TABLE IF NOT EXISTS exclusions (
  event_row INTEGER NOT NULL REFERENCES events(row) ON DELETE CASCADE,
  original_start REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS attendees (
  event_row INTEGER NOT NULL REFERENCES events(row) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0,
  name TEXT,
  url TEXT,
  is_me INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  type INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS alarms (
  event_row INTEGER NOT NULL REFERENCES events(row) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0,
  relative_offset REAL NOT NULL DEFAULT 0,
  absolute_date REAL
);

CREATE TABLE IF NOT EXISTS applications (
  bundle_id TEXT PRIMARY KEY,
  url TEXT NOT NULL
);
)sql";

// Linux has no calendar permission prompt: a store the helper makes itself starts like a real
// one, with full access and one writable local calendar that takes new events.
constexpr const char* newStoreDefaults = R"sql(
UPDATE access SET status = 3, prompt_answer = 3 WHERE id = 1;
INSERT INTO calendars (id, position, title, source_id, source_title, source_type, red, green, blue, writable, is_default)
  SELECT 'local-calendar', 0, 'Calendar', 'local', 'On My Computer', 0, 0.20, 0.47, 0.96, 1, 1
  WHERE NOT EXISTS (SELECT 1 FROM calendars);
)sql";

bool hasAccessTable(sqlite::Connection& connection) {
    sqlite::Statement s(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'access'");
    return s.step();
}

constexpr const char* openedLogSchema = R"sql(
CREATE TABLE IF NOT EXISTS log.opened (
  seq INTEGER PRIMARY KEY,
  url TEXT NOT NULL,
  opened_at REAL NOT NULL
);
)sql";

} // namespace

std::string calendarDatabasePath() {
    if (const char* path = std::getenv(calendarDatabaseVariable); path && *path) return path;
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : ".") / ".local" / "share";
    }
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    auto folder = base / "orvik";
    ::mkdir(folder.c_str(), 0700); // the user's calendar is private
    return (folder / "calendar.sqlite3").string();
}

void createSchema(sqlite::Connection& connection) { connection.exec(schema); }

void createStoreSchema(sqlite::Connection& connection) {
    // One transaction, so two helpers starting on the same new file give it one calendar.
    connection.exec("BEGIN IMMEDIATE");
    try {
        const bool fresh = !hasAccessTable(connection);
        connection.exec(schema);
        if (fresh) connection.exec(newStoreDefaults);
        connection.exec("COMMIT");
    } catch (...) {
        try {
            connection.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

std::string openedLogPath(const std::string& databasePath) { return databasePath + "-opened"; }

void attachOpenedLog(sqlite::Connection& connection, const std::string& databasePath) {
    sqlite::Statement(connection, "ATTACH DATABASE ?1 AS log").bind(1, openedLogPath(databasePath)).run();
    connection.exec(openedLogSchema);
}

} // namespace orvik::calendar
