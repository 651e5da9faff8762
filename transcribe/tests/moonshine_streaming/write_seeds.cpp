// Writes the fuzzers' seed models of both moonshine families, whose tiny models only the
// tests' C++ writers make (fuzz/make_seeds.py runs this):
//   moonshine_write_seeds DIR   -> DIR/moonshine.gguf, DIR/moonshine_streaming.gguf
#include <string>

#include "gguf_fixture.h"
#include "moonshine_fixture.h"
#include "streaming_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    transcribe::testkit::GgufFixture plain, streaming;
    moonshine_test::write_model(plain, moonshine_test::TinyConfig{});
    // The position table bounds the audio a streaming model takes whole (one entry per 32-sample
    // frame): room for the second the tests run, so that the runs reach the graphs rather than
    // answering "too long".
    streaming_test::TinyConfig streaming_config;
    streaming_config.max_positions = 512;
    streaming_test::write_model(streaming, streaming_config);
    return plain.write(dir + "/moonshine.gguf") && streaming.write(dir + "/moonshine_streaming.gguf") ? 0 : 1;
}
