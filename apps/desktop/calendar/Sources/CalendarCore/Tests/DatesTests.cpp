// Runs with TZ=UTC (set by the test registration), so the local offset is zero.
#include "CalendarCore/Dates.hpp"

#include <gtest/gtest.h>

using namespace orvik::calendar;
using namespace std::chrono;

TEST(Dates, WritesWholeSecondsAndZForAZeroOffset) {
    // The 987 ms are dropped, not rounded up, and parsing the written text gives back the whole
    // second.
    auto instant = *parseInstant("2026-03-04T05:06:07Z") + milliseconds(987);
    EXPECT_EQ(isoString(instant), "2026-03-04T05:06:07Z");
    EXPECT_EQ(parseInstant(isoString(instant)), *parseInstant("2026-03-04T05:06:07Z"));
}

TEST(Dates, ReadsFractionsAndAnyOffsetAsTheSameInstant) {
    auto base = *parseInstant("2026-03-04T05:06:07Z");
    EXPECT_EQ(parseInstant("2026-03-04T05:06:07.250Z"), base + milliseconds(250));
    // Offsets are subtracted: 07:06+02:00 and 00:36-04:30 both land on 05:06Z.
    EXPECT_EQ(parseInstant("2026-03-04T07:06:07+02:00"), base);
    EXPECT_EQ(parseInstant("2026-03-04T00:36:07-04:30"), base);
    EXPECT_EQ(parseInstant("2026-03-04T07:06:07.5+02:00"), base + milliseconds(500));
}

TEST(Dates, WritesInstantsBeforeTheEpochAndAcrossYears) {
    // Before the epoch the fraction still goes to the earlier second, 23:59:59, not toward zero;
    // an hour back from the leap day lands on 28 February.
    EXPECT_EQ(isoString(*parseInstant("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59Z");
    EXPECT_EQ(isoString(*parseInstant("2024-02-29T00:00:00+01:00")), "2024-02-28T23:00:00Z");
}

TEST(Dates, RefusesTextsThatAreNotDateTimes) {
    // Covers missing seconds, month 13, 30 February, hour 24, no zone, a bare dot, an offset
    // without a colon, trailing text and a space instead of T.
    for (const char* text :
         {"", "tomorrow", "2026-03-04", "2026-03-04T05:06Z", "2026-13-04T05:06:07Z", "2026-02-30T05:06:07Z",
          "2026-03-04T24:00:00Z", "2026-03-04T05:06:07", "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07+0200",
          "2026-03-04T05:06:07Zjunk", "2026-03-04 05:06:07Z"}) {
        EXPECT_FALSE(parseInstant(text)) << text;
    }
}
