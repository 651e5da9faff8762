/*
 * Tests the echo-removal helpers. They check sentence splitting, word extraction, the in-order
 * shared word count, and the rule that isEcho and withoutEcho apply to a heard line against lines
 * that were played. The rule depends on the share of shared words and on a time window around the
 * heard line.
 */
#include <gtest/gtest.h>

#include "VoiceCore/meeting/EchoRemoval.h"

namespace voicecore {
namespace {

using Words = std::vector<std::string>;

TEST(EchoSentences, SplitOnMarksFollowedByWhiteSpace) {
  EXPECT_EQ(echoSentences("Yes. I agree!"), (Words{"Yes.", "I agree!"}));
  EXPECT_EQ(echoSentences("Yes.I agree"), (Words{"Yes.I agree"}));
  EXPECT_EQ(echoSentences("Wait... what?"), (Words{"Wait...", "what?"}));
  EXPECT_EQ(echoSentences("One.  Two"), (Words{"One.", " Two"}));  // only one space goes with the break
  // Text made only of marks and spaces yields no sentences.
  EXPECT_EQ(echoSentences("?! ... ."), Words{});
}

TEST(EchoWords, LowerCaseRunsOfLettersMarksAndDigits) {
  EXPECT_EQ(echoWords("Hello, World"), echoWords("hello world"));
  // Apostrophes and hyphens split words, while digits stay joined to letters, as in "42x".
  EXPECT_EQ(echoWords("don't re-do 42x"), (Words{"don", "t", "re", "do", "42x"}));
  EXPECT_EQ(echoWords("STRASSE Caf\xC3\xA9"), (Words{"strasse", "caf\xC3\xA9"}));
  EXPECT_EQ(echoWords("e\xCC\x81t\xC3\xA9"), (Words{"e\xCC\x81t\xC3\xA9"}));  // a combining mark stays in its word
}

TEST(SharedInOrder, CountsTheLongestCommonSubsequence) {
  // Only "we ship" can be matched in order; "monday" comes first in one and last in the other, so
  // it cannot also count.
  EXPECT_EQ(sharedInOrder(echoWords("we ship on monday"), echoWords("monday we ship")), 2);
  // "a", "c" and "d" appear in the same order in both, giving 3.
  EXPECT_EQ(sharedInOrder(echoWords("a b c d"), echoWords("x a y c d")), 3);
  EXPECT_EQ(sharedInOrder({}, echoWords("a")), 0);
}

// By default the heard line spans 10000 to 12000 ms.
HeardLine line(std::string text, std::int64_t start = 10000, std::int64_t end = 12000) {
  return {std::move(text), start, end};
}

TEST(WithoutEcho, ShareOfWordsDecides) {
  const EchoRules rules;
  const std::vector<HeardLine> played{line("one two three four five six seven eight nine ten")};
  struct Case {
    const char* text;
    bool echo;
  };
  // The share is counted against the heard line's words: 7 of 10 and 3 of 4 are echo, while 6 of
  // 10 and 2 of 3 are not, so on these cases the cut lies above two thirds and at or below seven
  // tenths.
  for (const Case& c :
       {Case{"one two three four five six seven x y z", true}, Case{"one two three four five six x y z w", false},
        Case{"one two three four five six seven eight x y", true}, Case{"one two x", false},
        Case{"one two three", true}, Case{"one two three x", true}, Case{"one", true}, Case{"eleven", false}})
    EXPECT_EQ(isEcho(line(c.text), played, rules), c.echo) << c.text;
}

TEST(WithoutEcho, KeepsOnlyNewSentences) {
  const std::vector<HeardLine> played{line("We ship on Monday")};
  // The first sentence matches the played line in words and is dropped; the second is kept with
  // its inner spacing untouched.
  EXPECT_EQ(withoutEcho(line("we ship on monday! Sounds   good."), played, {}), "Sounds   good.");
  EXPECT_EQ(withoutEcho(line("Hello.  World"), {}, {}), "Hello.  World");
  // A line with no sentences gives no result rather than an empty string.
  EXPECT_FALSE(withoutEcho(line("..."), {}, {}));
}

TEST(WithoutEcho, OverlapAllowsTheSlack) {
  const EchoRules rules;
  // With default rules a played line may end up to 2000 ms before the heard line starts (10000 -
  // 8000) or start up to 2000 ms after it ends (14000 - 12000); one millisecond more is outside.
  EXPECT_TRUE(isEcho(line("good point"), {line("good point", 1000, 8000)}, rules));   // ended 2000 ms before
  EXPECT_FALSE(isEcho(line("good point"), {line("good point", 1000, 7999)}, rules));  // 2001 ms before
  EXPECT_TRUE(isEcho(line("good point"), {line("good point", 14000, 15000)}, rules));
  EXPECT_FALSE(isEcho(line("good point"), {line("good point", 14001, 15000)}, rules));
}

TEST(WithoutEcho, HeardWordsFollowStartTimes) {
  // Played out of order; sorted by start they read "alpha beta gamma delta".
  const std::vector<HeardLine> played{line("gamma delta", 11000, 12000), line("alpha beta", 10000, 11000)};
  // Joined by start time, the two played lines match all four heard words in order.
  EXPECT_TRUE(isEcho(line("alpha beta gamma delta"), played, {}));
}

}  // namespace
}  // namespace voicecore
