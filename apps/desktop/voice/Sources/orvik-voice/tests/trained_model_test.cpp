// The real orvik-voice program with the model trained here on the desktop grammar: sentences and
// voices it never trained on are spoken by espeak-ng, and the words have to come out, through voice
// detection, segmenting, recognition, partials and the final text. Recognition is allowed a few
// wrong words, not garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Flows.h"
#include "word_errors.h"

namespace orvik_voice::testing {
namespace {

using transcribe::testkit::split_words;
using transcribe::testkit::word_errors;

struct Utterance {
  std::string text;
  std::string voice;  // espeak-ng arguments
};

std::string sourceDir() {
  const char* dir = std::getenv("ORVIK_SOURCE_DIR");
  return dir && *dir ? dir : ORVIK_SOURCE_DIR_DEFAULT;
}

std::string trainedModel() { return sourceDir() + "/models/grammar/medasr-grammar.gguf"; }

// The held-out list (sentence, voice, speed, pitch and word gap per line), its sentences of four
// words or more: a word error count over a few short commands would say little.
std::vector<Utterance> heldOut() {
  std::vector<Utterance> out;
  std::ifstream in(sourceDir() + "/models/grammar/heldout.tsv");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() == 5 && split_words(f[0]).size() >= 4)
      out.push_back({f[0], "-v " + f[1] + " -s " + f[2] + " -p " + f[3] + " -g " + f[4]});
  }
  return out;
}

// The utterances spoken one after another with a pause after each, as one 16 kHz recording.
std::string spokenInTurn(const TempDir& dir, const std::string& name, const std::vector<Utterance>& said) {
  std::string parts;
  for (size_t i = 0; i < said.size(); ++i) {
    const std::string part = spokenWav(dir, name + std::to_string(i), said[i].text, 0.4, 1.2, said[i].voice);
    if (part.empty()) return {};
    parts += " '" + part + "'";
  }
  const std::string out = dir.file(name + ".wav");
  return run("sox" + parts + " '" + out + "' >/dev/null 2>&1") == 0 ? out : std::string();
}

std::string joined(const std::vector<Utterance>& said) {
  std::string out;
  for (const auto& u : said) {
    if (!out.empty()) out += ' ';
    out += u.text;
  }
  return out;
}

// The small model gets about one held-out word in forty wrong (none in these recordings); a broken
// front end, segmenting, decoding or lane gets nearly all of them wrong. One in ten leaves the model
// room for a misheard word in each recording and still catches a model or path that hears badly.
bool heardWell(const std::string& said, const std::string& heard) {
  return word_errors(said, heard) * 10 <= split_words(said).size();
}

void expectHeard(const std::vector<Utterance>& said, const std::string& heard) {
  EXPECT_TRUE(heardWell(joined(said), heard)) << "said: " << joined(said) << "\nheard: " << heard;
}

class TrainedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (helperBinary().empty()) GTEST_SKIP() << "ORVIK_VOICE_BIN names no helper program";
    if (!std::filesystem::exists(trainedModel())) GTEST_SKIP() << "no trained model at " << trainedModel();
    std::string why;
    vad = sileroModel(&why);
    if (vad.empty()) GTEST_SKIP() << why;
    utterances = heldOut();
    ASSERT_GE(utterances.size(), 7u);
    helper = std::make_unique<HelperProcess>(std::vector<std::string>{helperBinary(), "--allow-file-input"});
    helper->request(loadRequest("load", trainedModel(), vad));
    ASSERT_EQ(helper->await("load", "loaded")["event"], "loaded");
  }
  void TearDown() override {
    if (!helper) return;
    helper->closeInput();
    EXPECT_EQ(helper->waitExit(5s), 0);
  }
  std::vector<Json> messages(const std::string& id, const std::string& event) const {
    std::vector<Json> out;
    for (const auto& m : helper->seen)
      if (m["id"] == id && m["event"] == event) out.push_back(m);
    return out;
  }
  TempDir dir;
  std::string vad;
  std::vector<Utterance> utterances;
  std::unique_ptr<HelperProcess> helper;
};

TEST_F(TrainedModel, DictationOfSeveralSentencesComesOutAsSaid) {
  const std::vector<Utterance> said(utterances.begin(), utterances.begin() + 3);
  const std::string recording = spokenInTurn(dir, "dictation", said);
  if (recording.empty()) GTEST_SKIP() << "espeak-ng and sox are needed to make spoken recordings";
  helper->request({{"id", "d"}, {"op", "listen"}, {"purpose", "dictation"}, {"file", recording}});
  const Json final = helper->await("d", "final");
  ASSERT_FALSE(final.is_null());
  EXPECT_EQ(final["reason"], "stopped");
  expectHeard(said, final["text"]);
  // The partials grow towards the final text: once the first segment is recognised, a partial holds
  // the first sentence's words before the rest is heard.
  const auto partials = messages("d", "partial");
  ASSERT_FALSE(partials.empty());
  const std::string first = said.front().text;
  const bool firstShown = std::any_of(partials.begin(), partials.end(), [&](const Json& p) {
    return heardWell(first, p["text"].get<std::string>());
  });
  EXPECT_TRUE(firstShown) << "no partial holds \"" << first << "\"; last: " << partials.back()["text"];
}

TEST_F(TrainedModel, MeetingLanesEachHearTheirOwnSpeaker) {
  const std::vector<Utterance> you(utterances.begin() + 3, utterances.begin() + 5);
  const std::vector<Utterance> others(utterances.begin() + 5, utterances.begin() + 7);
  const std::string mine = spokenInTurn(dir, "you", you), theirs = spokenInTurn(dir, "others", others);
  if (mine.empty() || theirs.empty()) GTEST_SKIP() << "espeak-ng and sox are needed to make spoken recordings";
  helper->request({{"id", "m"}, {"op", "meeting.start"}, {"file", mine}, {"systemFile", theirs}});
  ASSERT_FALSE(helper->await("m", "meeting_started").is_null());
  // Both recordings play in real time; their trailing pauses close the last segments.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(
                         1000 * (std::max(durationSeconds(mine), durationSeconds(theirs)) + 3.0)));
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (auto message = helper->next(left)) helper->seen.push_back(*message);
  }
  helper->request({{"id", "m"}, {"op", "meeting.stop"}});
  ASSERT_FALSE(helper->await("m", "meeting_ended").is_null());
  std::map<std::string, std::string> lanes;
  for (const Json& line : messages("m", "meeting_line")) {
    std::string& text = lanes[line["source"].get<std::string>()];
    if (!text.empty()) text += ' ';
    text += line["text"].get<std::string>();
  }
  expectHeard(you, lanes["you"]);
  expectHeard(others, lanes["others"]);
}

}  // namespace
}  // namespace orvik_voice::testing
