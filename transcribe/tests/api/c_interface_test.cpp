/*
 * Checks the library's C-facing surface from C++. A function compiled elsewhere checks the record
 * defaults and status texts and writes a message on failure. transcribe_ext_check is run over a
 * table of header sizes and kinds against a required size. transcribe_model_supports is read bit
 * by bit on a fake model. The model's features word is set directly before the query. Each test
 * stands alone and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fake_families.h"
#include "transcribe.h"

extern "C" int c_interface_defaults_check(char* msg, size_t msg_size);

namespace {

TEST(CInterface, RecordDefaultsAndStatusTextsSeenFromC) {
    // The buffer starts empty, so a passing check prints nothing; on failure the test streams
    // whatever the check wrote into it.
    char msg[256] = "";
    EXPECT_EQ(c_interface_defaults_check(msg, sizeof msg), 0) << msg;
}

// 80 bytes in all: a 16-byte header (8 for size, 4 for kind, 4 padding), then 64 bytes of payload.
// The cases' 80 therefore describes a whole record of this shape.
struct ExtRecord {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t pad;
    uint64_t payload[8];
};

struct ExtCase {
    uint64_t size;
    uint32_t kind;
    uint64_t min_size;
    transcribe_status expected;
};

TEST(CInterface, ExtCheck) {
    const uint32_t whrn = TRANSCRIBE_EXT_KIND_WHISPER_RUN;
    // Sizes under the 16-byte header are refused. A foreign kind is refused on a 16-byte header
    // even though 16 is below the required 80. Sizes of 80 or more pass, so a record larger than
    // needed is accepted.
    const ExtCase cases[] = {
        {8, whrn, 80, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {15, whrn, 16, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {16, TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T'), 80, TRANSCRIBE_STATUS_INVALID_ARGUMENT}, // kind before size
        {64, whrn, 80, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {80, whrn, 80, TRANSCRIBE_STATUS_OK},
        {88, whrn, 80, TRANSCRIBE_STATUS_OK},
    };
    // No extension at all counts as valid.
    EXPECT_EQ(transcribe_ext_check(nullptr, whrn, 80), TRANSCRIBE_STATUS_OK);
    for (const ExtCase& c : cases) {
        ExtRecord r{};
        r.struct_size = c.size;
        r.kind = c.kind;
        EXPECT_EQ(transcribe_ext_check(&r, whrn, c.min_size), c.expected) << "size " << c.size;
    }
}

TEST(CInterface, ModelSupportsReadsBitNumbers) {
    transcribe::test::reset_fakes();
    transcribe::test::FakeModel* m = transcribe::test::make_model(&transcribe::test::fake_asr_arch, 1);
    // Bits are numbered from 0, so bit 63 is the last one a 64-bit word can hold. Asking for 64
    // must answer false rather than shift out of range.
    m->features = (1ull << TRANSCRIBE_FEATURE_PNC) | (1ull << 63);
    EXPECT_TRUE(transcribe_model_supports(m, TRANSCRIBE_FEATURE_PNC));
    EXPECT_FALSE(transcribe_model_supports(m, TRANSCRIBE_FEATURE_ITN));
    EXPECT_TRUE(transcribe_model_supports(m, 63));
    EXPECT_FALSE(transcribe_model_supports(m, 64));
    EXPECT_FALSE(transcribe_model_supports(nullptr, TRANSCRIBE_FEATURE_PNC));
    transcribe_model_free(m);
}

} // namespace
