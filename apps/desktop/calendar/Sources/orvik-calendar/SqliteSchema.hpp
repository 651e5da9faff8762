#pragma once
// The layout of the calendar database that stands in for the system calendar store.
#include <string>

namespace orvik::calendar {

namespace sqlite {
class Connection;
}

// The one environment variable that names the database file.
inline constexpr const char* calendarDatabaseVariable = "ORVIK_CALENDAR_DB";

// The variable's path when set, else "orvik/calendar.sqlite3" under $XDG_DATA_HOME
// (or ~/.local/share); the folder is made when missing.
std::string calendarDatabasePath();

// Creates whatever tables are missing; existing data is kept.
void createSchema(sqlite::Connection& connection);
// The same for the helper's own store: a database it makes from nothing starts with full access
// and one default, writable calendar ("local-calendar", "Calendar").
void createStoreSchema(sqlite::Connection& connection);

// Events "opened in the calendar application" are logged in a file of their own beside the
// database, table `opened`, so that logging one is not mistaken for a change of the calendar.
std::string openedLogPath(const std::string& databasePath);
// Attaches that file as schema `log`, making the table when it is missing.
void attachOpenedLog(sqlite::Connection& connection, const std::string& databasePath);

} // namespace orvik::calendar
