#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::mac::testing {

// Each test describes its own desktop for the stand-in and reads back its journal.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the desktop description (atomically, as the stand-in may be reading it).
    void describe(nlohmann::json description);
    // Journal entries, optionally only those of one call.
    std::vector<nlohmann::json> journal(const std::string& call = "") const;

    std::string dir_;
    std::string descriptionPath_;
    std::string journalPath_;
};

}  // namespace orvik::mac::testing
