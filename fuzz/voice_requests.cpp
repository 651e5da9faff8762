// The voice helper's request lines through its engine, over scripted seams: parsing, every
// answer, and what a request starts (listens, meetings, speech), with a model loaded first,
// audio frames after every line and transcriptions that complete at once.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Scripted.h"
#include "VoiceCore/protocol/Codec.h"
#include "support.h"

namespace {

using namespace voicecore;
using namespace voicecore::testing;

// A model file holding "abc", whose digest the load line names; one for every run (libFuzzer
// ends without exit handlers), each writing the same three bytes.
const std::string& model_file() {
    static const std::string path = [] {
        const std::string p = "/tmp/orvik-fuzz-voice-model.bin";
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (f == nullptr) std::abort();
        std::fputs("abc", f);
        std::fclose(f);
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ManualQueue queue;
    auto platform = std::make_shared<ScriptedPlatform>(queue);
    platform->allowFiles = true;
    double now = 100.0;
    size_t written = 0;
    auto engine = Engine::make(
        platform, ListenRules{}, [&now] { return now; },
        [&written](const std::optional<std::string>& id, const Message& message) { written += encode(id, message).size(); });
    auto next_model = [&] {
        auto model = std::make_shared<ScriptedModel>(queue);
        model->answerAtOnce = "hello there";
        platform->nextModels.push_back(model);
    };
    next_model();
    engine->handle(R"({"id":"load","op":"load","path":")" + model_file() +
                   R"(","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","vad":"vad.bin"})");
    queue.drain();
    int line_number = 0;
    for (const std::string& line : orvik::fuzz::lines_of(data, size)) {
        next_model();
        engine->handle(line);
        queue.drain();
        // Speech, then silence, on both lanes, and time moving on.
        const float level = ++line_number % 3 == 0 ? 0.0f : 0.9f;
        platform->mic(frames(level, 8));
        platform->system(frames(level, 8));
        platform->key(line_number % 2 ? KeyEvent::keyDown : KeyEvent::keyUp);
        now += 0.5;
        queue.drain();
    }
    platform->micEnd();
    platform->finishSpeech();
    queue.drain();
    return 0;
}
