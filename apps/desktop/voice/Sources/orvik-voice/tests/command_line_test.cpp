/*
 * Checks which argument lists make fileInputAllowed turn on file input.
 */
#include <gtest/gtest.h>

#include "app/CommandLine.h"

namespace orvik_voice {
namespace {

TEST(CommandLine, OnlyTheExactFlagAllowsFileInput) {
  struct Case {
    std::vector<const char*> args;
    bool allowed;
  };
  // Only a whole argument equal to the flag counts, in any position; a change of case, an attached
  // value or a leading space each make it fail.
  const Case cases[] = {
      {{"orvik-voice"}, false},
      {{"orvik-voice", "--allow-file-input"}, true},
      {{"orvik-voice", "x", "--allow-file-input", "y"}, true},
      {{"orvik-voice", "--allow-file-input=1"}, false},
      {{"orvik-voice", "--Allow-File-Input"}, false},
      {{"orvik-voice", " --allow-file-input"}, false},
  };
  // The last argument of each case names it when it fails.
  for (const auto& c : cases) EXPECT_EQ(fileInputAllowed(c.args), c.allowed) << c.args.back();
}

}  // namespace
}  // namespace orvik_voice
