// File input: pacing, chunking, conversion and the ways a playback ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "Support.h"
#include "audio/FileInput.h"

namespace orvik_voice {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Inbox;
using testing::TempDir;

// One callback from a playback: a chunk of frames, or the end of the playback when end is set.
struct Delivery {
  bool end = false;
  size_t samples = 0;
  double ms = 0;  // after play returned
};

// Holds a temporary directory and the queue that play is given for its callbacks.
class FileInputTest : public ::testing::Test {
 protected:
  // Plays on the queue, as the platform does; returns play's answer.
  std::optional<voicecore::ErrorCode> play(FileInput& input, const std::string& path, Inbox<Delivery>& inbox) {
    std::optional<voicecore::ErrorCode> result;
    // queue.sync returns only after the block has run, so result is filled in by then. The inbox
    // is captured by reference and has to outlive the deliveries.
    queue.sync([&] {
      const auto started = Clock::now();
      // Times are measured from just before play is called, inside the block on the queue.
      auto since = [started] { return std::chrono::duration<double, std::milli>(Clock::now() - started).count(); };
      result = input.play(
          path, queue, [&inbox, since](std::span<const float> s) { inbox.put({false, s.size(), since()}); },
          [&inbox, since] { inbox.put({true, 0, since()}); });
    });
    return result;
  }
  // An empty synchronous block returns only once the queue reaches it, so callbacks queued before
  // it have already run.
  void drain() { queue.sync([] {}); }

  TempDir dir;
  orvik::DispatchQueue queue{"test.engine"};
};

// Expected deliveries for one file, with full chunks of 1600 samples, which is 100 ms at 16 kHz.
struct PacingCase {
  const char* name;
  int rate;
  int channels;
  double seconds;
  size_t chunks;         // onFrames calls
  size_t lastSamples;    // samples in the last call (approximate for resampled files)
  double endMs;          // when onEnd arrives
};

class FileInputPacing : public FileInputTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(FileInputPacing, DeliversChunksEveryHundredMillisecondsThenEnds) {
  const auto& c = GetParam();
  const std::string path = dir.file("in.wav");
  testing::writeWav(path, testing::sine(c.seconds, c.rate, c.channels), c.rate, c.channels);
  FileInput input;
  Inbox<Delivery> inbox;
  ASSERT_EQ(play(input, path, inbox), std::nullopt);
  // Waits for every chunk plus the end.
  ASSERT_TRUE(inbox.waitFor(c.chunks + 1));
  drain();
  const auto got = inbox.items();
  ASSERT_EQ(got.size(), c.chunks + 1);
  for (size_t k = 0; k < c.chunks; ++k) {
    EXPECT_FALSE(got[k].end);
    const size_t expected = k + 1 == c.chunks ? c.lastSamples : 1600;
    // Resampled files may differ by up to 8 samples per chunk; 16 kHz files must match exactly.
    EXPECT_NEAR(static_cast<double>(got[k].samples), static_cast<double>(expected), c.rate == 16000 ? 0 : 8) << k;
    // Never early; late only by scheduling noise.
    EXPECT_GE(got[k].ms, 100.0 * k - 2) << k;
    EXPECT_LE(got[k].ms, 100.0 * k + 400) << k;
  }
  EXPECT_TRUE(got.back().end);
  // The end is held to the same window as the chunks, measured from the case's endMs.
  EXPECT_GE(got.back().ms, c.endMs - 2);
  EXPECT_LE(got.back().ms, c.endMs + 400);
}

// In one_second, 16000 samples make 10 chunks, the last at 900 ms, with the end at 1000 ms. In
// partial_last_chunk, 16800 samples make 10 full chunks plus one of 800, the last coming at 1000
// ms together with the end. stereo_44k is resampled to 16 kHz mono, so 0.5 s gives 8000 samples in
// 5 chunks.
INSTANTIATE_TEST_SUITE_P(
    Files, FileInputPacing,
    ::testing::Values(PacingCase{"one_second", 16000, 1, 1.0, 10, 1600, 1000},
                      PacingCase{"partial_last_chunk", 16000, 1, 1.05, 11, 800, 1000},
                      PacingCase{"stereo_44k", 44100, 2, 0.5, 5, 1600, 500}),
    [](const auto& info) { return std::string(info.param.name); });

// A 0.1 s file is exactly one chunk, so got, which each delivery overwrites, ends up holding that
// chunk; it is compared with the samples openSoundFile decodes directly.
TEST_F(FileInputTest, SixteenKilohertzMonoPassesThroughUnchanged) {
  const std::string path = dir.file("in.wav");
  testing::writeWav(path, testing::sine(0.1, 16000, 1), 16000, 1);
  std::vector<float> decoded(1600);
  std::string why;
  auto file = openSoundFile(path, why);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->read(decoded.data(), 1600), 1600);
  FileInput input;
  std::vector<float> got;
  Inbox<bool> ended;
  queue.sync([&] {
    input.play(path, queue, [&](std::span<const float> s) { got.assign(s.begin(), s.end()); },
               [&] { ended.put(true); });
  });
  ASSERT_TRUE(ended.waitFor(1));
  drain();
  EXPECT_EQ(got, decoded);
}

TEST_F(FileInputTest, EmptyFileEndsOnceAfterPlayReturnsWithoutFrames) {
  const std::string path = dir.file("empty.wav");
  testing::writeWav(path, {}, 16000, 1);
  FileInput input;
  Inbox<Delivery> inbox;
  // duringCall starts at 99 so the check fails if the block never ran. It is read right after play
  // returns, inside the same block, which shows that onEnd was not called from within play.
  size_t duringCall = 99;
  queue.sync([&] {
    EXPECT_EQ(input.play(path, queue, [&](std::span<const float> s) { inbox.put({false, s.size(), 0}); },
                         [&] { inbox.put({true, 0, 0}); }),
              std::nullopt);
    duringCall = inbox.items().size();
  });
  ASSERT_TRUE(inbox.waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // nothing else may follow
  drain();
  EXPECT_EQ(duringCall, 0u);
  ASSERT_EQ(inbox.items().size(), 1u);
  EXPECT_TRUE(inbox.items()[0].end);
}

TEST_F(FileInputTest, RefusesWhatIsNotARegularAudioFileAndKeepsTheEarlierPlayback) {
  const std::string good = dir.file("long.wav");
  testing::writeWav(good, testing::sine(0.6, 16000, 1), 16000, 1);
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "not audio at all";

  FileInput input;
  Inbox<Delivery> inbox;
  ASSERT_EQ(play(input, good, inbox), std::nullopt);
  // A FIFO without a writer, a directory and /dev/zero all have to be refused without blocking,
  // since play runs inside queue.sync.
  for (const std::string& bad : {dir.file("missing.wav"), fifo, dir.path(), text, std::string("/dev/zero")}) {
    Inbox<Delivery> ignored;
    EXPECT_EQ(play(input, bad, ignored), voicecore::ErrorCode::failed) << bad;
  }
  ASSERT_TRUE(inbox.waitFor(7));  // six chunks and the end of the first playback
  EXPECT_TRUE(inbox.items().back().end);
}

TEST_F(FileInputTest, ARefusedFileSaysWhatFailed) {
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "not audio at all";
  struct Case {
    std::string path;
    std::string why;
  };
  // A missing file reports the system's error text, and a file libsndfile cannot parse reports
  // libsndfile's message in parentheses. Anything that is not a regular file gets the same fixed
  // text.
  for (const Case& c : {Case{dir.file("missing.wav"), "No such file or directory"}, Case{fifo, "not a regular file"},
                        Case{dir.path(), "not a regular file"}, Case{"/dev/zero", "not a regular file"},
                        Case{text, "not audio libsndfile can read (Format not recognised.)"}}) {
    std::string why;
    EXPECT_FALSE(openSoundFile(c.path, why)) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
}

TEST_F(FileInputTest, CancelStopsDeliveryWithoutAnEnd) {
  const std::string path = dir.file("in.wav");
  testing::writeWav(path, testing::sine(1.0, 16000, 1), 16000, 1);
  FileInput input;
  Inbox<Delivery> inbox;
  ASSERT_EQ(play(input, path, inbox), std::nullopt);
  // Two chunks show that the playback is running before it is cancelled on the queue.
  ASSERT_TRUE(inbox.waitFor(2));
  queue.sync([&] { input.cancel(); });
  const size_t atCancel = inbox.items().size();
  // 300 ms is three chunk periods, long enough for further deliveries or an end to appear if
  // cancel had not stopped them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drain();
  EXPECT_EQ(inbox.items().size(), atCancel);
  for (const auto& d : inbox.items()) EXPECT_FALSE(d.end);
}

TEST_F(FileInputTest, ASecondPlayTakesOverFromItsOwnTimeZero) {
  const std::string first = dir.file("first.wav");
  const std::string second = dir.file("second.wav");
  testing::writeWav(first, testing::sine(1.0, 16000, 1), 16000, 1);
  testing::writeWav(second, testing::sine(0.3, 16000, 1), 16000, 1);
  FileInput input;
  Inbox<Delivery> one, two;
  ASSERT_EQ(play(input, first, one), std::nullopt);
  // After three chunks the first file is still playing when the second play starts.
  ASSERT_TRUE(one.waitFor(3));
  ASSERT_EQ(play(input, second, two), std::nullopt);
  const size_t firstCount = one.items().size();
  // 0.3 s is 4800 samples: three chunks and then the end.
  ASSERT_TRUE(two.waitFor(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  drain();
  // Nothing more arrives from the first playback after the takeover.
  EXPECT_EQ(one.items().size(), firstCount);
  // The second file's first chunk comes within 100 ms of its own play call, not on the first
  // file's schedule.
  EXPECT_LE(two.items()[0].ms, 100);
  EXPECT_TRUE(two.items().back().end);
}

// Files are opened while other threads of the helper open and close their own descriptors, so a
// refused file must give its descriptor back exactly once: a second close would take another
// thread's freshly opened file away from it.
TEST_F(FileInputTest, ARefusedFileLeavesOtherThreadsDescriptorsAlone) {
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "not audio at all";
  const std::string mine = dir.file("mine.bin");
  std::ofstream(mine) << "MINE";
  std::atomic<bool> done{false};
  std::atomic<int> disturbed{0};
  // Another thread keeps opening, reading and closing its own file. A descriptor closed twice by
  // openSoundFile could be one this thread had just received, which would make pread fail, read
  // other bytes, or make its close fail.
  std::thread other([&] {
    while (!done) {
      const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char got[4] = {};
      if (::pread(fd, got, 4, 0) != 4 || std::string(got, 4) != "MINE") ++disturbed;
      if (::close(fd) != 0) ++disturbed;
    }
  });
  std::string why;
  // Many refusals give a stray close many chances to land on the other thread's descriptor.
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(openSoundFile(text, why));
  done = true;
  other.join();
  EXPECT_EQ(disturbed.load(), 0);
}

// A WAV header claiming a huge rate and channel count, followed by a little data.
void writeAbsurdWav(const std::string& path, std::uint32_t rate, std::uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t dataBytes = 4096;
  // This writes a canonical 44-byte PCM header. The RIFF size is 36 plus the data, because WAVE,
  // the fmt chunk with its 8-byte header and the data chunk header take 4 + 24 + 8 bytes.
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  // Format 1 is integer PCM, with 16 bits per sample.
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2u * channels);
  // Block align is two bytes per channel, so a frame of 1000 channels takes 2000 bytes and the
  // 4096 data bytes hold just over two frames.
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  std::vector<char> zeros(dataBytes);
  out.write(zeros.data(), dataBytes);
}

TEST_F(FileInputTest, AbsurdHeaderSizesEndTheInputInsteadOfExhaustingMemory) {
  const std::string path = dir.file("absurd.wav");
  writeAbsurdWav(path, 4000000, 1000);
  FileInput input;
  Inbox<Delivery> inbox;
  // libsndfile opens it: the file is well-formed, only its sizes are absurd (400 000 frames of 1000
  // channels per chunk).
  ASSERT_EQ(play(input, path, inbox), std::nullopt);
  ASSERT_TRUE(inbox.waitFor(1));
  drain();
  // Only the end arrives: no chunk is delivered for such a file.
  ASSERT_EQ(inbox.items().size(), 1u);
  EXPECT_TRUE(inbox.items()[0].end);
}

}  // namespace
}  // namespace orvik_voice
