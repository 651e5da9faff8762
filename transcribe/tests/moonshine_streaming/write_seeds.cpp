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
    streaming_test::write_model(streaming, streaming_test::TinyConfig{});
    return plain.write(dir + "/moonshine.gguf") && streaming.write(dir + "/moonshine_streaming.gguf") ? 0 : 1;
}
