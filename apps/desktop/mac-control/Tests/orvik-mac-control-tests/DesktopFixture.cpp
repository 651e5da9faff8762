/*
 * Gives each desktop test a fresh temporary directory holding a description file and a journal
 * path, and points the environment variable named by standin::desktopVariable at that description.
 * describe always adds the journal path and replaces the file by renaming a finished copy over it.
 * journal reads the journal back as one JSON value per line.
 */
#include "DesktopFixture.hpp"

#include "DesktopStandIn.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvik::mac::testing {

void DesktopTest::SetUp() {
    char pattern[] = "/tmp/orvik-mac-desktop-XXXXXX";
    // mkdtemp rewrites the Xs in place, so pattern then names the directory it created.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    descriptionPath_ = dir_ + "/desktop.json";
    journalPath_ = dir_ + "/journal.jsonl";
    setenv(standin::desktopVariable, descriptionPath_.c_str(), 1);
    // An empty description is written so the file exists from the start.
    describe(nlohmann::json::object());
}

void DesktopTest::TearDown() {
    unsetenv(standin::desktopVariable);
    std::filesystem::remove_all(dir_);
}

void DesktopTest::describe(nlohmann::json description) {
    description["journal"] = journalPath_;
    const std::string temporary = descriptionPath_ + ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << description.dump();
    }
    // Renaming within the same directory swaps the whole file in one step, so readers see either
    // the old description or the new one, never a partial file.
    ASSERT_EQ(std::rename(temporary.c_str(), descriptionPath_.c_str()), 0);
}

std::vector<nlohmann::json> DesktopTest::journal(const std::string& call) const {
    std::vector<nlohmann::json> entries;
    // If no journal exists, the stream fails and the result is empty.
    std::ifstream file(journalPath_);
    for (std::string line; std::getline(file, line);) {
        // Every line must parse as JSON. Entries without "call" match only the empty filter.
        const auto entry = nlohmann::json::parse(line);
        if (call.empty() || entry.value("call", "") == call) entries.push_back(entry);
    }
    return entries;
}

}  // namespace orvik::mac::testing
