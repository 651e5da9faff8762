/*
 * Checks clip, the raw-value string mapping of the enums, and equality of AlarmChange.
 */
#include "CalendarCore/Models.hpp"

#include <gtest/gtest.h>

using namespace orvik::calendar;

TEST(Clip, KeepsWholeCharactersWithinTheLimit) {
    struct Case {
        std::string text;
        long limit;
        std::string expected;
    };
    const std::string emoji = "\xF0\x9F\x98\x80"; // outside the basic plane: 2 units
    const std::string accented = "e\xCC\x81";     // e and a combining accent: one character
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // woman ZWJ girl: 5 units
    // The limit counts UTF-16 units and clip keeps only whole characters: the emoji needs 2 units,
    // e plus its accent 2, and the family sequence 5. A character that would pass the limit is
    // left out entirely, so x plus the family at a limit of 5 gives only x.
    for (const auto& c : std::vector<Case>{
             {"abc", 3, "abc"},
             {"abcd", 3, "abc"},
             {"a" + emoji, 2, "a"},
             {"a" + emoji, 3, "a" + emoji},
             {accented, 1, ""},
             {"x" + accented + "y", 2, "x"},
             {"x" + family, 5, "x"},
             {"anything", 0, ""},
         }) {
        EXPECT_EQ(clip(c.text, c.limit), c.expected) << c.text << " to " << c.limit;
    }
}

TEST(Models, RawValuesAreCaseSensitive) {
    EXPECT_EQ(fromRawValue<EditSpan>("future"), EditSpan::future);
    // Parsing is exact, so Future and CalDAV find no value; thisEvent's raw form is this.
    EXPECT_EQ(fromRawValue<EditSpan>("Future"), std::nullopt);
    EXPECT_EQ(rawValue(EditSpan::thisEvent), "this");
    EXPECT_EQ(fromRawValue<Authorization>("writeOnly"), Authorization::writeOnly);
    EXPECT_EQ(rawValue(Availability::notSupported), "notSupported");
    EXPECT_EQ(fromRawValue<SourceKind>("CalDAV"), std::nullopt);
}

TEST(Models, AlarmChangesCompareByCaseAndMinutes) {
    EXPECT_EQ(AlarmChange::minutesBefore(5), AlarmChange::minutesBefore(5));
    EXPECT_NE(AlarmChange::minutesBefore(5), AlarmChange::minutesBefore(6));
    EXPECT_NE(AlarmChange::keep(), AlarmChange::none());
    // none and minutesBefore(0) are different cases, not the same zero.
    EXPECT_NE(AlarmChange::none(), AlarmChange::minutesBefore(0));
    EventChange onlyAlarm{.alarm = AlarmChange::none()};
    EXPECT_FALSE(onlyAlarm.title || onlyAlarm.start || onlyAlarm.end || onlyAlarm.allDay || onlyAlarm.notes ||
                 onlyAlarm.location);
}
