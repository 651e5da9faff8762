/*
 * Checks the library's logging route: log_msg and log_host_only format a line,
 * transcribe_ggml_log_bridge passes tensor-library lines on, and all of them go to the sink
 * installed with transcribe_log_set. The death tests run each scenario in a child process that
 * exits with 0, and the child's whole standard error must match the given pattern, so any stray
 * line fails them. The capture tests install the test kit's recording sink, clear it before each
 * case, and compare the level and text of each recorded line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "backend/backend_kind.h"
#include "core_test_support.h"
#include "gguf.h"
#include "debug/log.h"
#include "debug/log_sink.h"
#include "transcribe.h"

namespace {

using transcribe::testkit::captured_log;

// The sink is process-wide and set once, so each of these runs in a fresh child process.
class LogSinkDeathTest : public ::testing::Test {
protected:
    // The threadsafe style starts the child by running the test binary again, so the child begins
    // with no sink installed, whatever earlier tests in the parent set.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void log_without_sink() {
    // With no sink ever set, the line reaches standard error with a newline added, as the pattern
    // "^hello 5\n$" requires.
    transcribe::log_msg(TRANSCRIBE_LOG_LEVEL_INFO, "hello %d", 5);
    std::exit(0);
}

[[noreturn]] void log_after_silencing() {
    // A null callback means silence: neither this library's line nor the tensor library's report
    // of the failed open below may reach standard error.
    transcribe_log_set(nullptr, nullptr);
    transcribe::log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "dropped");
    gguf_init_params p{true, nullptr};
    gguf_init_from_file("/nonexistent/model.gguf", p); // the tensor library logs the failure
    std::exit(0);
}

void throwing_sink(transcribe_log_level, const char*, void*) { throw std::runtime_error("sink broke"); }

[[noreturn]] void log_into_throwing_sink() {
    transcribe_log_set(throwing_sink, nullptr);
    transcribe::log_msg(TRANSCRIBE_LOG_LEVEL_WARN, "boom %s", "now");
    // Printed only if the thrown exception did not escape log_msg; the pattern expects it right
    // after the fallback line.
    std::fprintf(stderr, "after\n");
    std::exit(0);
}

[[noreturn]] void host_only_lines_without_sink() {
    transcribe::log_host_only(TRANSCRIBE_LOG_LEVEL_DEBUG, "host only %d", 1);
    // A refused back-end registry reports itself through the host-only call.
    ::setenv("TRANSCRIBE_BACKENDS", "cpu", 1);
    // With only the CPU allowed, CUDA must be refused; an admission would print a line and break
    // the empty pattern.
    if (transcribe::backend_reg_filter("CUDA")) std::fprintf(stderr, "CUDA was admitted\n");
    std::exit(0);
}

[[noreturn]] void host_only_lines_after_silencing() {
    transcribe_log_set(nullptr, nullptr);
    transcribe::log_host_only(TRANSCRIBE_LOG_LEVEL_DEBUG, "host only %d", 2);
    std::exit(0);
}

[[noreturn]] void host_only_line_into_throwing_sink() {
    transcribe_log_set(throwing_sink, nullptr);
    // When the callback throws, even a host-only line falls back to standard error with its
    // message attached.
    transcribe::log_host_only(TRANSCRIBE_LOG_LEVEL_DEBUG, "host only %d", 3);
    std::exit(0);
}

// With no sink or a null one, host-only lines stay off standard error; only a failing callback
// brings one there.
TEST_F(LogSinkDeathTest, HostOnlyLinesNeverReachStandardErrorOnTheirOwn) {
    EXPECT_EXIT(host_only_lines_without_sink(), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(host_only_lines_after_silencing(), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(host_only_line_into_throwing_sink(), ::testing::ExitedWithCode(0),
                "^transcribe: log callback threw; message dropped: host only 3\n$");
}

TEST_F(LogSinkDeathTest, WithoutASinkLinesGoToStandardError) {
    EXPECT_EXIT(log_without_sink(), ::testing::ExitedWithCode(0), "^hello 5\n$");
}

TEST_F(LogSinkDeathTest, NullCallbackSilencesLibraryAndTensorLibraryLines) {
    EXPECT_EXIT(log_after_silencing(), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(LogSinkDeathTest, ThrowingCallbackFallsBackToStandardErrorAndCarriesOn) {
    EXPECT_EXIT(log_into_throwing_sink(), ::testing::ExitedWithCode(0),
                "^transcribe: log callback threw; message dropped: boom now\nafter\n$");
}

class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        transcribe::testkit::capture_log();
        transcribe::testkit::clear_log();
    }
};

// Each tensor-library level maps to a numeric level in the capture, and the unknown level 9 lands
// at the same level as INFO. Exactly one trailing newline is removed, so "two\n\n" keeps one
// newline, and empty text still yields one empty entry.
TEST_F(LogCapture, TensorLibraryLevelsAndOneTrailingNewline) {
    struct Case {
        ggml_log_level in;
        const char* text;
        int level;
        const char* out;
    };
    const Case cases[] = {
        {GGML_LOG_LEVEL_NONE, "none", 0, "none"},
        {GGML_LOG_LEVEL_DEBUG, "debug\n", 4, "debug"},
        {GGML_LOG_LEVEL_INFO, "info", 1, "info"},
        {GGML_LOG_LEVEL_WARN, "warn line\n", 2, "warn line"},
        {GGML_LOG_LEVEL_ERROR, "two\n\n", 3, "two\n"},
        {GGML_LOG_LEVEL_CONT, ".", 5, "."},
        {static_cast<ggml_log_level>(9), "odd", 1, "odd"},
        {GGML_LOG_LEVEL_WARN, "", 2, ""},
    };
    for (const Case& c : cases) {
        transcribe::testkit::clear_log();
        transcribe_ggml_log_bridge(c.in, c.text, nullptr);
        ASSERT_EQ(captured_log().size(), 1u) << c.text;
        EXPECT_EQ(captured_log()[0].level, c.level) << c.text;
        EXPECT_EQ(captured_log()[0].text, c.out);
    }
    transcribe::testkit::clear_log();
    // Null text yields no entry at all, unlike empty text.
    transcribe_ggml_log_bridge(GGML_LOG_LEVEL_WARN, nullptr, nullptr);
    EXPECT_TRUE(captured_log().empty());
}

TEST_F(LogCapture, TensorLibraryLinesReachTheSinkAfterItIsSet) {
    gguf_init_params p{true, nullptr};
    EXPECT_EQ(gguf_init_from_file("/nonexistent/model.gguf", p), nullptr);
    // The failed open of a file that does not exist must reach the capture as an error line
    // mentioning gguf, so the bridge is active once a sink is set.
    EXPECT_TRUE(transcribe::testkit::logged("gguf", TRANSCRIBE_LOG_LEVEL_ERROR));
}

// Both the formatted route and the bridge keep only the first 1023 characters of a 2000-character
// line.
TEST_F(LogCapture, LongLinesAreCutTo1023Bytes) {
    const std::string long_text(2000, 'x');
    transcribe::log_msg(TRANSCRIBE_LOG_LEVEL_INFO, "%s", long_text.c_str());
    transcribe_ggml_log_bridge(GGML_LOG_LEVEL_INFO, long_text.c_str(), nullptr);
    ASSERT_EQ(captured_log().size(), 2u);
    EXPECT_EQ(captured_log()[0].text, std::string(1023, 'x'));
    EXPECT_EQ(captured_log()[1].text, std::string(1023, 'x'));
}

TEST_F(LogCapture, HostOnlyLinesReachAnInstalledCallback) {
    const std::string long_text(2000, 'y');
    // With a callback installed, host-only lines arrive at their own level and are cut at the same
    // 1023 bytes as log_msg.
    transcribe::log_host_only(TRANSCRIBE_LOG_LEVEL_DEBUG, "backend '%s' not registered", "hip");
    transcribe::log_host_only(TRANSCRIBE_LOG_LEVEL_DEBUG, "%s", long_text.c_str());
    ASSERT_EQ(captured_log().size(), 2u);
    EXPECT_EQ(captured_log()[0].level, TRANSCRIBE_LOG_LEVEL_DEBUG);
    EXPECT_EQ(captured_log()[0].text, "backend 'hip' not registered");
    EXPECT_EQ(captured_log()[1].text, std::string(1023, 'y'));
}

TEST_F(LogCapture, TensorLibraryTextIsNeverAFormat) {
    // The text holds conversion specifiers, including %n, and must come through unchanged, so the
    // bridge copies it rather than formatting it.
    transcribe_ggml_log_bridge(GGML_LOG_LEVEL_INFO, "%s%n%d", nullptr);
    ASSERT_EQ(captured_log().size(), 1u);
    EXPECT_EQ(captured_log()[0].text, "%s%n%d");
}

} // namespace
