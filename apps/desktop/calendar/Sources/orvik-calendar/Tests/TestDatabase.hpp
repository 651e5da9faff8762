#pragma once
// A calendar database in a fresh temporary folder, prepared with plain SQL by the test.
#include "SqliteSchema.hpp"
#include "SqliteStatement.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvik::calendar::testing {

class TestDatabase {
public:
    TestDatabase() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-calendar-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        path_ = folder_ + "/calendar.sqlite3";
        sqlite::Connection connection(path_);
        createSchema(connection);
    }
    ~TestDatabase() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::string& path() const { return path_; }

    // The log of opened events; it exists once a store has worked on the database.
    std::string openedLog() const { return openedLogPath(path_); }

    // Runs fixture SQL from another connection, as another process would.
    void exec(const std::string& sql) { execIn(path_, sql); }
    std::string scalar(const std::string& sql) { return scalarIn(path_, sql); }
    static void execIn(const std::string& file, const std::string& sql) {
        sqlite::Connection connection(file);
        connection.exec(sql.c_str());
    }
    static std::string scalarIn(const std::string& file, const std::string& sql) {
        sqlite::Connection connection(file);
        sqlite::Statement s(connection, sql.c_str());
        return s.step() ? s.text(0) : std::string("<none>");
    }

private:
    std::string folder_;
    std::string path_;
};

} // namespace orvik::calendar::testing
