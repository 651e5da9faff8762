/*
 * Tests the three text helpers. cleanTranscript runs through a table of inputs. sha256OfFile is
 * checked against known digests, against a one-shot OpenSSL digest, and on paths that are not
 * regular files. graphemes is checked on mixed characters. DigestTest gives each test its own
 * temporary directory, created before the test and removed after it.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "VoiceCore/text/CleanTranscript.h"
#include "VoiceCore/text/Digest.h"
#include "VoiceCore/text/Graphemes.h"

namespace voicecore {
namespace {

namespace fs = std::filesystem;

struct CleanCase {
  const char* input;
  const char* expected;
};
// Test names show the case, not its bytes.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.input; }

class CleanTable : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTable, RemovesTagsAndCollapsesWhiteSpace) {
  EXPECT_EQ(cleanTranscript(GetParam().input), GetParam().expected) << GetParam().input;
}

// Bracket spans do not nest: in a [b [c] d] e the first ] closes the span, which leaves d] behind.
// An unclosed ( stays as text. Non-ASCII spaces split words just as ASCII ones do. x*y*z becomes x
// z because the starred span is replaced by a space.
INSTANTIATE_TEST_SUITE_P(Texts, CleanTable,
                         ::testing::Values(CleanCase{"[silence]", ""}, CleanCase{"hello [music] world", "hello world"},
                                           CleanCase{"(laughs) ok *sighs* fine", "ok fine"},
                                           CleanCase{"a [b [c] d] e", "a d] e"}, CleanCase{"a ( b", "a ( b"},
                                           CleanCase{"  one\t two\n\nthree  ", "one two three"},
                                           CleanCase{"no\xE2\x80\x83"
                                                     "break\xC2\xA0here",
                                                     "no break here"},
                                           CleanCase{"x*y*z", "x z"}, CleanCase{"caf\xC3\xA9 [x]", "caf\xC3\xA9"},
                                           CleanCase{"", ""}));

class DigestTest : public ::testing::Test {
 protected:
  // The directory name carries the test name, so tests never write into each other's files.
  fs::path dir = fs::temp_directory_path() /
                 ("voicecore-digest-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(DigestTest, KnownDigestsInLowerCaseHex) {
  EXPECT_EQ(sha256OfFile(write("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256OfFile(write("abc", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(DigestTest, FilesAroundTheReadBlockMatchAOneShotDigest) {
  // The sizes hit the 1 MiB read block exactly, exceed it by a one-byte tail, and span several
  // blocks plus a five-byte tail.
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{3} << 20) + 5}) {
    std::string bytes(size, '\0');
    // The bytes vary along the file, so a misplaced or repeated block changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), expected);
    std::string hex;
    for (const unsigned char b : expected) {
      hex.push_back("0123456789abcdef"[b >> 4]);
      hex.push_back("0123456789abcdef"[b & 15]);
    }
    EXPECT_EQ(sha256OfFile(write("file-" + std::to_string(size), bytes)), hex) << size;
  }
}

TEST_F(DigestTest, NoDigestForMissingDirectoryOrFifoAndTheCauseIsSaid) {
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO must be refused at once, not waited on for a writer.
  for (const auto& [path, cause] : {std::pair{dir / "missing", "No such file or directory"},
                                    std::pair{dir, "not a regular file"}, std::pair{fifo, "not a regular file"}}) {
    std::string why;
    EXPECT_FALSE(sha256OfFile(path.string(), why)) << path;
    EXPECT_EQ(why, cause) << path;
  }
}

TEST(Graphemes, CutsTheTextIntoUserPerceivedCharacters) {
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E: one character
  const std::string text = "a" + flag + "e\xCC\x81" + "b";
  EXPECT_EQ(graphemes(text), (std::vector<std::string_view>{"a", flag, "e\xCC\x81", "b"}));
  EXPECT_TRUE(graphemes("").empty());
}

}  // namespace
}  // namespace voicecore
