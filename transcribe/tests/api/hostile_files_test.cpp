#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "allowed_cpus.h"
#include "child_run.h"
#include "gguf_fixture.h"
#include "gguf_mutations.h"

// A model file is outside input: every family's seed model (the fuzzers' corpus), changed in
// one key, one tensor or its length, must be refused or loaded and run on one second of audio
// with a status, within bounded memory and time. Each case runs in a child process of a case
// server (hostile_file_run), so a crash, an abort, an allocation past the limit or a hang fails
// one named row.
namespace {

using transcribe::testkit::ChildLimits;
using transcribe::testkit::ChildResult;
using transcribe::testkit::GgufMutation;
using transcribe::testkit::GgufMutator;

const std::vector<std::string> k_families = {
    "canary",         "canary_qwen",       "cohere_asr",          "ecapa_tdnn", "funasr_nano", "gigaam",
    "granite_speech", "granite_speech5_ctc", "granite_speech_nar", "medasr",     "moonshine",   "moonshine_streaming",
    "moss",           "parakeet",          "qwen3_asr",           "sensevoice", "silero_vad",  "sortformer",
    "voxtral",        "voxtral_realtime",  "whisper"};

// A tiny model's run needs some 15 MB and well under a second; the limits leave room for a slow
// machine, not for a file that asks for gigabytes or minutes.
ChildLimits limits() {
    ChildLimits l;
    l.wall_seconds = 20.0;
    return l;
}
constexpr size_t k_peak_memory = size_t(256) << 20;

// Empty when the child answered within the limits, else what went wrong.
std::string fault(const ChildResult& r) {
    if (r.end != ChildResult::Exited || r.code != 0) return r.describe();
    if (r.peak_rss_bytes > k_peak_memory) return "peak memory " + std::to_string(r.peak_rss_bytes >> 20) + " MB";
    return {};
}

// As many children at once as the process has CPUs for, up to four: a child beyond them only
// waits, and its wall-clock limit runs on while it does.
int parallel_children() { return std::clamp(transcribe::allowed_cpus(), 1, 4); }

struct Seed {
    std::string family;
    std::string path;
};

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    for (const auto& entry : std::filesystem::directory_iterator(HOSTILE_SEED_DIR)) {
        if (entry.path().extension() != ".gguf") continue;
        GgufMutator m(entry.path().string());
        out.push_back({m.valid() ? m.architecture() : "unreadable " + entry.path().filename().string(),
                       entry.path().string()});
    }
    std::sort(out.begin(), out.end(), [](const Seed& a, const Seed& b) { return a.family < b.family; });
    return out;
}

// The case servers' command line: one server per parallel slot, one child per case.
std::vector<std::string> servers(bool expect_load, const ChildLimits& l = limits()) {
    std::vector<std::string> c{HOSTILE_FILE_RUN, "--serve", std::to_string(l.wall_seconds),
                               std::to_string(l.address_space_bytes >> 20)};
    if (expect_load) c.push_back("--expect-load");
    return c;
}

TEST(HostileFiles, EveryFamilyHasASeedThatLoadsAndRuns) {
    const std::vector<Seed> all = seeds();
    std::set<std::string> families;
    for (const Seed& s : all) families.insert(s.family);
    for (const std::string& f : k_families)
        EXPECT_TRUE(families.count(f)) << f << " has no seed in " << HOSTILE_SEED_DIR << " (fuzz/make_seeds.py writes them)";
    const std::vector<ChildResult> results = transcribe::testkit::run_cases(
        servers(true), all.size(), parallel_children(), [&](size_t i, int) { return all[i].path; });
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(fault(results[i]), "") << all[i].family << " (" << all[i].path
                                      << "); exit 4 is a refusal: /usr/bin/python3 fuzz/make_seeds.py rewrites the seeds";
}

// Ten minutes of audio in 400 MB of address space: the graphs and schedulers of most families do
// not fit, and a host short of memory must cost a status ("out of memory" or "too long"), never
// the process. A case exits with the run's status (hostile_file_run --long).
TEST(HostileFiles, LongAudioInLittleMemoryIsAnsweredWithAStatus) {
    const std::vector<Seed> all = seeds();
    ChildLimits l = limits();
    l.address_space_bytes = size_t(400) << 20;
    std::vector<std::string> command = servers(true, l);
    command.insert(command.end() - 1, {"--long", "600"});
    const std::vector<ChildResult> results = transcribe::testkit::run_cases(
        command, all.size(), parallel_children(), [&](size_t i, int) { return all[i].path; });
    int out_of_memory = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const ChildResult& r = results[i];
        const bool answered = r.end == ChildResult::Exited && (r.code == 0 || r.code == 7 || r.code == 17);
        EXPECT_TRUE(answered) << all[i].family << ": " << r.describe() << " (exit 5: another status, 4: refused at load)";
        out_of_memory += answered && r.code == 7;
    }
    EXPECT_GT(out_of_memory, 0) << "the limit no longer bites: no family ran out of memory";
}

// Tensors of one kind in every layer ("enc.blocks.3.ff1.weight") share their checks and graph
// code: the name with its numbers masked.
std::string tensor_group(const std::string& name) {
    std::string g;
    for (char c : name)
        if (!(c >= '0' && c <= '9'))
            g += c;
        else if (g.empty() || g.back() != '#')
            g += '#';
    return g;
}

// Every key with every value, and every change of every tensor, is some 15,000 runs. Unless
// ORVIK_HOSTILE_ALL is set, a seeded sample tries every key with one of its values, and one
// tensor of every group with one other type or shape; every cut of the length.
std::vector<GgufMutation> sample(const std::vector<GgufMutation>& all, std::mt19937& rng) {
    const char* everything = std::getenv("ORVIK_HOSTILE_ALL");
    if (everything && *everything && std::string(everything) != "0") return all;
    std::map<std::string, std::vector<const GgufMutation*>> groups; // group -> its mutations
    std::map<std::string, std::set<std::string>> members;           // tensor group -> its tensors
    for (const GgufMutation& m : all) {
        if (m.kind == GgufMutation::TensorType || m.kind == GgufMutation::TensorShape)
            members[tensor_group(m.target)].insert(m.target);
    }
    std::map<std::string, std::string> chosen; // tensor group -> the tensor tried
    for (const auto& [group, names] : members) chosen[group] = *std::next(names.begin(), long(rng() % names.size()));
    std::vector<GgufMutation> out;
    for (const GgufMutation& m : all) {
        if (m.kind == GgufMutation::Truncate) out.push_back(m);
        else if (m.kind == GgufMutation::KeyValue) groups["key " + m.target].push_back(&m);
        else if (chosen[tensor_group(m.target)] == m.target)
            groups["tensor " + m.target].push_back(&m);
    }
    for (const auto& [group, mutations] : groups) out.push_back(*mutations[rng() % mutations.size()]);
    return out;
}

struct Row {
    std::string family;
    const GgufMutator* source;
    GgufMutation mutation;
    std::string name() const { return family + ": " + mutation.name(); }
};

TEST(HostileFiles, EveryChangedKeyTensorOrLengthIsAnsweredWithAStatus) {
    const std::vector<Seed> all = seeds();
    std::vector<std::unique_ptr<GgufMutator>> sources;
    std::vector<Row> rows;
    for (const Seed& s : all) {
        // Each family's own sample: a change to one seed leaves the others' rows as they are.
        std::mt19937 rng(uint32_t(std::hash<std::string>{}(s.family)));
        sources.push_back(std::make_unique<GgufMutator>(s.path));
        const GgufMutator& m = *sources.back();
        ASSERT_TRUE(m.valid()) << s.path;
        std::vector<GgufMutation> mutations = m.key_mutations();
        for (std::vector<GgufMutation> more : {m.tensor_mutations(), m.truncations()})
            mutations.insert(mutations.end(), more.begin(), more.end());
        for (GgufMutation& mu : sample(mutations, rng)) {
            rows.push_back(Row{s.family, &m, std::move(mu)});
        }
    }
    std::vector<std::string> slots;
    for (int s = 0; s < parallel_children(); ++s) slots.push_back(transcribe::testkit::temp_path("hostile.gguf"));
    std::vector<bool> written(rows.size());
    const std::vector<ChildResult> results =
        transcribe::testkit::run_cases(servers(false), rows.size(), parallel_children(), [&](size_t i, int slot) {
            written[i] = rows[i].source->write(rows[i].mutation, slots[size_t(slot)]);
            return slots[size_t(slot)];
        });
    for (const std::string& p : slots) std::remove(p.c_str());
    int failed = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!written[i]) {
            ADD_FAILURE() << rows[i].name() << ": the changed file could not be written";
            continue;
        }
        const std::string why = fault(results[i]);
        if (why.empty()) continue;
        ADD_FAILURE() << rows[i].name() << ": " << why;
        ++failed;
    }
    std::printf("%zu rows run, %d failed\n", rows.size(), failed);
}

} // namespace
