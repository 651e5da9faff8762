/*
 * Checks how flash::apply_env_overrides sets both of its flags from TRANSCRIBE_NO_FLASH and
 * TRANSCRIBE_FORCE_FLASH, one row per combination of the two variables, with both flags starting
 * at and expected to end at the same value.
 */
#include <gtest/gtest.h>

#include "blocks/flash_attention_env.h"
#include "scoped_env.h"

namespace transcribe {
namespace {

TEST(FlashOverrides, ForceWinsOverNoFlash) {
    struct Case {
        const char* no_flash;
        const char* force;
        bool in;
        bool out;
    };
    // In the row where both variables are "1" the flags come out true, so the force variable takes
    // precedence.
    const Case cases[] = {
        {nullptr, nullptr, true, true}, {"1", nullptr, true, false}, {"0", nullptr, true, true},
        {nullptr, "1", false, true},    {"1", "1", true, true},      {"", "0", false, false},
    };
    for (const auto& c : cases) {
        testkit::ScopedEnv a("TRANSCRIBE_NO_FLASH", c.no_flash);
        testkit::ScopedEnv b("TRANSCRIBE_FORCE_FLASH", c.force);
        bool x = c.in, y = c.in;
        flash::apply_env_overrides(x, y);
        EXPECT_EQ(x, c.out);
        EXPECT_EQ(y, c.out);
    }
}

} // namespace
} // namespace transcribe
