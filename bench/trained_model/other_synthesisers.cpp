/*
 * Runs flite and festival as shell commands and reads back the WAV files they write into dir, each
 * converted to 16 kHz mono by read_wav_16k. Every argument reaching the shell goes through
 * shell_quoted, and every string in festival's script through scheme_quoted, so quotes in
 * sentences cannot split a command. Each result holds one entry per sentence, in order, empty
 * where synthesis failed.
 */
#include "other_synthesisers.h"

#include <cstdlib>
#include <fstream>

#include "clip_audio.h"

namespace trained_model_bench {
namespace {

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    // A quote ends the quoted string, is escaped, then a new one begins: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string scheme_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Inside a Scheme string, only a double quote or a backslash needs a backslash before it.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string clip_path(const std::string& dir, const std::string& tool, size_t i) {
    // For example dir /tmp/x, tool festival and index 2 give /tmp/x/festival-2.wav.
    return dir + "/" + tool + "-" + std::to_string(i) + ".wav";
}

} // namespace

bool installed(const std::string& program) {
    // command -v exits with 0 only when it finds the program.
    return std::system(("command -v " + shell_quoted(program) + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::vector<float>> flite_spoken(const std::vector<std::string>& sentences, const std::string& voice,
                                             const std::string& dir) {
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < sentences.size(); ++i) {
        const std::string wav = clip_path(dir, "flite-" + voice, i);
        const std::string command = "flite -voice " + shell_quoted(voice) + " -t " + shell_quoted(sentences[i]) +
                                    " -o " + shell_quoted(wav) + " >/dev/null 2>&1";
        // A failed run still pushes an entry, so indexes stay matched to the sentences.
        out.push_back(std::system(command.c_str()) == 0 ? read_wav_16k(wav) : std::vector<float>{});
    }
    return out;
}

std::vector<std::vector<float>> festival_spoken(const std::vector<std::string>& sentences, const std::string& dir) {
    // Festival takes seconds to start, so one script speaks every sentence.
    const std::string script = dir + "/festival.scm";
    {
        // The block closes the stream, so the script is fully written before festival reads it.
        std::ofstream s(script);
        for (size_t i = 0; i < sentences.size(); ++i)
            s << "(utt.save.wave (utt.synth (Utterance Text " << scheme_quoted(sentences[i]) << ")) "
              << scheme_quoted(clip_path(dir, "festival", i)) << " 'riff)\n";
    }
    std::vector<std::vector<float>> out(sentences.size());
    // If festival fails, every entry stays empty.
    if (std::system(("festival -b " + shell_quoted(script) + " >/dev/null 2>&1").c_str()) != 0) return out;
    for (size_t i = 0; i < sentences.size(); ++i) out[i] = read_wav_16k(clip_path(dir, "festival", i));
    return out;
}

} // namespace trained_model_bench
