// A C++ allocation refused in the middle of a session's run, on one thread or on several, once or
// from then on until the run returns (memory that runs out and stays out): the run ends with
// OUT_OF_MEMORY, or absorbs the refusal and answers what the unfaulted run does, never with a
// signal, a hang or another status; the session's next run answers what an unfaulted one does;
// freeing the session returns at once. Every seed model of fuzz/corpus/load_run (each recogniser,
// the voice-activity stream, language identification and diarization) on one thread and on four;
// the same for every recogniser's batched run (a batch may also lose some utterances to the
// refusal, each answering OUT_OF_MEMORY in its result, never another status), again on the
// stand-in GPU for the families that decode a batch's utterances together only on GPU kinds, and
// for a stream's feeds and finalize (voxtral_realtime's and moonshine_streaming's seeds,
// parakeet's cache-aware and buffered tiny models), called through the family's table as its own
// callers do.
//
// Each case is a child process of a case server (alloc_failure_run, which replaces operator new
// and says what each case does). A counting case per model, entry and thread count first counts
// the allocations of the call to be faulted and keeps its answers as the reference, and names the
// site of each allocation the entry's caller makes: its call path from the entry, the same on every
// machine that runs these binaries. The cases refuse an allocation by its site, never by its index:
// how many allocations a call makes follows the CPUs the process may use (a thread-count query
// takes memory), so an index spread over the count would name other code on another machine. On one thread every site of a
// batch or a stream is refused, once, at its first allocation, so every stage of them (each
// utterance's features, encoder, projector and prompt, the shared cache, prefill and steps, each
// feed and the end of a stream) is met whatever the machine; the runs, the persistent cases (the
// refusal at a site and every later one) and the cases on several threads take a sample of the
// sites, drawn by the sites' names, so the same on every machine too. A counting run on the
// first CPU alone must name the same sites as one on all of them. On several threads the first
// allocation on a pool worker and the first the caller makes inside a graph on several threads are
// refused as well (where the count depends on timing). A case that refused nothing (at several
// threads the caller may not reach a site the counting run reached inside a graph) tested nothing:
// it is counted apart, and a model whose cases of a mode all refused nothing fails. The cases on
// several threads must not go missing either: a counting run on several threads that computed no
// graph on more than one (its session's pool took no part) fails, naming its model, and so does an
// entry (run, batch or stream) none of whose counting runs on several threads allocated on a pool
// worker, or as the caller inside a graph, when every model is run.
//
// ORVIK_ALLOC_FAILURE_ALL=1 refuses every allocation of every model by its index instead
// (scripts/alloc-failure-sweep); ORVIK_ALLOC_FAILURE_SEEDS=whisper,silero narrows the models
// (parakeet_cache_aware and parakeet_buffered name the streaming ones),
// ORVIK_ALLOC_FAILURE_THREADS=4 the thread counts, ORVIK_ALLOC_FAILURE_ENTRIES=run,batch,gpu_batch,stream
// the entries and ORVIK_ALLOC_FAILURE_MODES=one or =persistent the modes;
// ORVIK_ALLOC_FAILURE_KS=N sets the number of sites per model and mode; ORVIK_ALLOC_FAILURE_POINTS=1
// prints the sites each model and mode refuses (to compare two machines).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "allowed_cpus.h"
#include "scratch_dir.h"
#include "tiny_model.h"

namespace {

using transcribe::testkit::ChildLimits;
using transcribe::testkit::ChildResult;

// The sites refused in the sampled modes, per model, on one thread and on several (whose children
// share the CPUs): with the counting and fixed cases, some 600 children, one to three minutes on
// eight cores as busy as a whole suite keeps them, three on two.
constexpr int k_sites_one_thread = 16;
constexpr int k_sites_several_threads = 12;
// The same for the persistent mode: some 500 children more, which add about a minute on eight
// cores and two on two.
constexpr int k_persistent_sites_one_thread = 16;
constexpr int k_persistent_sites_several_threads = 8;
// Batches and streams go through much of the code of the runs beneath them: on one thread their
// every site is refused at its first allocation and its last (some 2,900 children, three and a
// half minutes of them on two cores, half of that moonshine's, which decodes to its position cap);
// the other modes take a few each.
constexpr int k_entry_sites_several_threads = 4;
constexpr int k_entry_persistent_sites_one_thread = 4;
constexpr int k_entry_persistent_sites_several_threads = 3;
// The models with each entry: every recogniser but two has a batched run; the streams of
// voxtral_realtime and moonshine_streaming and parakeet's two modes.
constexpr int k_batch_models = 17;
constexpr int k_stream_models = 4;
// The families whose batch decodes its utterances together only on GPU kinds (one by one on the
// CPU, where the batch entry meets only the single run's code): their batch runs again on the
// stand-in GPU.
const std::set<std::string> k_joint_on_gpu_only = {"canary", "cohere_asr", "moonshine", "moonshine_streaming",
                                                    "whisper"};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool env_on(const char* name) {
    const std::string v = env(name);
    return !v.empty() && v != "0";
}

bool sweep_all() { return env_on("ORVIK_ALLOC_FAILURE_ALL"); }

std::set<std::string> list_of(const std::string& text) {
    std::set<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.insert(item);
    return out;
}

// FNV-1a: the same on every machine, as the sites are.
uint64_t fnv(uint64_t h, uint64_t word) { return (h ^ word) * 1099511628211ull; }
uint64_t fnv(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (const char c : text) h = fnv(h, uint8_t(c));
    return h;
}

// A model and the thread count of its session.
struct Config {
    std::string seed; // the file's stem
    std::string path;
    int threads = 1;
    std::string entry = "run"; // run, batch, gpu_batch or stream
    // The faulted run's length: five seconds, as long runs are where refusals were met; one for a
    // model that answers five with "too long". A batch (utterances of that length and half of it)
    // and a stream do a run's work again: two and three seconds keep them quick.
    int seconds = 5;
    std::string name() const {
        return seed + (entry == "run" ? "" : " " + entry) + " on " + std::to_string(threads) +
               (threads == 1 ? " thread" : " threads");
    }
    bool whole_entry() const { return entry != "run"; }
};

// A site of a counting run: its name, the index of its first allocation and the number of its
// allocations (on this machine: the CPU count can change how often a site allocates, never which
// sites there are).
struct Site {
    uint64_t name = 0;
    long first = 0;
    long count = 0;
};
// In the order first met.
using Sites = std::vector<Site>;

Sites read_sites(const std::string& path) {
    Sites out;
    std::ifstream in(path);
    std::string name;
    long first = 0, count = 0;
    while (in >> name >> first >> count) out.push_back({std::stoull(name, nullptr, 16), first, count});
    return out;
}

std::string hex(uint64_t site) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)site);
    return text;
}

struct Case {
    size_t config = 0;
    std::string mode;  // count, one, persistent
    std::string point; // all or one_cpu (count), k:K, site:S, worker, caller
    long first = 0;    // a site's first allocation in the counting run, for the messages
    bool persistent() const { return mode == "persistent"; }
    // How a failure names it, short.
    std::string short_name() const {
        if (point.rfind("k:", 0) == 0) return point.substr(2);
        if (point.rfind("site:", 0) == 0) return point.substr(5) + " (" + std::to_string(first) + ")";
        return point == "worker" ? "first on a worker" : point == "caller" ? "first of the caller in a graph" : point;
    }
    std::string name() const {
        if (mode == "count") return point == "one_cpu" ? "counting run on one CPU" : "counting run";
        return "allocation at " + short_name() + (persistent() ? " and every later one" : "");
    }
};

// The child's result line (alloc_failure_run's write_result).
struct Result {
    int phase = -1;
    int st1 = -1, st2 = -1, st3 = -1;
    long refused = 0;
    long seen = 0, on_workers = 0, in_graphs = 0;
    int item2 = 0; // a faulted batch's first utterance status other than 0
    long graphs_on_several = 0;
};

Result read_result(const std::string& path) {
    Result r;
    std::ifstream in(path);
    in >> r.phase >> r.st1 >> r.st2 >> r.st3 >> r.refused >> r.seen >> r.on_workers >> r.in_graphs >> r.item2 >>
        r.graphs_on_several;
    return r;
}

const char* phase_name(int phase) {
    switch (phase) {
    case 1: return "loading";
    case 2: return "the first run";
    case 3: return "the faulted run";
    case 4: return "the run after it";
    case 5: return "freeing the session";
    case 6: return "freeing the model";
    default: return "?";
    }
}

// Whether the case ended well but refused nothing: it tested nothing.
bool nothing_refused(const ChildResult& c) { return c.end == ChildResult::Exited && c.code == 10; }
// Whether the model has no such entry (no batched run, no streaming mode).
bool no_entry(const ChildResult& c) { return c.end == ChildResult::Exited && c.code == 23; }

// Empty when the case held (or refused nothing), else what went wrong.
std::string fault(const ChildResult& c, const Result& r) {
    if (c.end == ChildResult::Signalled) return c.describe() + " in " + phase_name(r.phase);
    if (c.end == ChildResult::TimedOut) return "hung in " + std::string(phase_name(r.phase)) + " (the child's limit)";
    if (c.end != ChildResult::Exited) return c.describe();
    switch (c.code) {
    case 0:
    case 10: return {};
    case 20: return "the model did not load";
    case 21: return "no session";
    case 22: return "no reference";
    case 23: return "no such entry";
    case 30: return "the next run's status differed (" + std::to_string(r.st3) + ")";
    case 31: return "the next run's text differed";
    case 32: return "the next run's numbers differed";
    case 33: return "the faulted run answered status " + std::to_string(r.st2) + " with the wrong text or numbers";
    case 34: return "the faulted run answered status " + std::to_string(r.st2);
    default: break;
    }
    if (c.code > 40 && c.code <= 46) return "hung in " + std::string(phase_name(c.code - 40));
    return c.describe();
}

// `budget` of the sites (all when there are no more), drawn by their names and `salt`: the same
// draw on every machine that names the same sites.
Sites sample_of(const Sites& sites, int budget, const std::string& salt) {
    if (budget < 0 || size_t(budget) >= sites.size()) return sites;
    const uint64_t s = fnv(salt);
    Sites out = sites;
    std::sort(out.begin(), out.end(), [&](const Site& a, const Site& b) { return fnv(s, a.name) < fnv(s, b.name); });
    out.resize(size_t(budget));
    return out;
}

// What a list of names says, one number, to tell two machines' lists apart.
uint64_t digest_of(std::vector<uint64_t> names) {
    std::sort(names.begin(), names.end());
    uint64_t h = 1469598103934665603ull;
    for (const uint64_t n : names) h = fnv(h, n);
    return h;
}

uint64_t digest_of(const Sites& sites) {
    std::vector<uint64_t> names;
    for (const Site& site : sites) names.push_back(site.name);
    return digest_of(names);
}

class AllocFailure : public testing::Test {
protected:
    // Runs the cases' children, `parallel` at a time; the results in the cases' order.
    std::vector<std::pair<ChildResult, Result>> run(const std::vector<Case>& cases, int parallel) {
        ChildLimits limits;
        limits.wall_seconds = 150.0; // each phase has its own, shorter time in the child
        const std::vector<std::string> command{ALLOC_FAILURE_RUN, "--serve", std::to_string(limits.wall_seconds),
                                               std::to_string(limits.address_space_bytes >> 20)};
        const std::string dir = transcribe::testkit::scratch_dir();
        auto result_path = [&](size_t i) { return dir + "/alloc_case_" + std::to_string(i); };
        const std::vector<ChildResult> ends =
            transcribe::testkit::run_cases(command, cases.size(), parallel, [&](size_t i, int) {
                const Case& c = cases[i];
                const Config& cfg = configs_[c.config];
                return c.mode + " " + c.point + " " + cfg.entry + " " + std::to_string(cfg.threads) + " " +
                       std::to_string(cfg.seconds) + " " + cfg.path + " " + reference_path(c.config) + " " +
                       result_path(i);
            });
        std::vector<std::pair<ChildResult, Result>> out;
        for (size_t i = 0; i < cases.size(); ++i) {
            out.emplace_back(ends[i], read_result(result_path(i)));
            std::remove(result_path(i).c_str());
        }
        return out;
    }

    // The cases of config `i` in `mode` at its sites (`budget` of them, or every one for -1, and then
    // each one's last allocation too); what they name, one number.
    uint64_t add_site_cases(size_t i, const std::string& mode, const Sites& sites, int budget,
                            std::vector<Case>& cases) const {
        const Config& cfg = configs_[i];
        const std::string salt = cfg.seed + " " + cfg.entry + " " + mode + (cfg.threads == 1 ? " one" : " several");
        std::vector<uint64_t> points; // each site's name, and its last allocation's
        for (const Site& site : sample_of(sites, budget, salt)) {
            cases.push_back({i, mode, "site:" + hex(site.name), site.first});
            points.push_back(site.name);
            if (budget >= 0) continue;
            // Where each member of a batch goes through the same code in turn, a site's first
            // allocation is the first member's, its last one the last member's, after the others
            // went through it. How often a site allocates may follow the CPU count (a vector that
            // grows by them): the point is there on every machine, its case where it is not the
            // first allocation.
            points.push_back(fnv(site.name, 1));
            if (site.count > 1)
                cases.push_back({i, mode, "site:" + hex(site.name) + ":" + std::to_string(site.count), site.first});
        }
        if (env_on("ORVIK_ALLOC_FAILURE_POINTS"))
            for (const uint64_t point : points)
                std::printf("point %s %s %s\n", cfg.name().c_str(), mode.c_str(), hex(point).c_str());
        return digest_of(points);
    }

    std::string reference_path(size_t config) const {
        return transcribe::testkit::scratch_dir() + "/alloc_reference_" + std::to_string(config);
    }

    std::vector<Config> configs_;
};

TEST_F(AllocFailure, ARefusedAllocationEndsTheRunWithAStatusAndLeavesTheSessionWhole) {
    const int cpus = transcribe::allowed_cpus();
    const int several = std::min(4, cpus);
    const std::set<std::string> only_seeds = list_of(env("ORVIK_ALLOC_FAILURE_SEEDS"));
    const std::set<std::string> only_threads = list_of(env("ORVIK_ALLOC_FAILURE_THREADS"));
    const std::set<std::string> modes = list_of(env("ORVIK_ALLOC_FAILURE_MODES"));
    std::set<std::string> entries = list_of(env("ORVIK_ALLOC_FAILURE_ENTRIES"));
    if (entries.empty()) entries = {"run", "batch", "gpu_batch", "stream"};
    const bool one_refusal = modes.empty() || modes.count("one"), persistent = modes.empty() || modes.count("persistent");
    ASSERT_TRUE(one_refusal || persistent) << "ORVIK_ALLOC_FAILURE_MODES names neither one nor persistent";
    // The sites a model and mode refuse; -1 for every one.
    auto budget = [](const Config& c, bool persistent) {
        const std::string ks = env("ORVIK_ALLOC_FAILURE_KS");
        if (!ks.empty()) return std::atoi(ks.c_str());
        const bool one = c.threads == 1;
        if (c.whole_entry()) {
            if (persistent) return one ? k_entry_persistent_sites_one_thread : k_entry_persistent_sites_several_threads;
            return one ? -1 : k_entry_sites_several_threads;
        }
        if (persistent) return one ? k_persistent_sites_one_thread : k_persistent_sites_several_threads;
        return one ? k_sites_one_thread : k_sites_several_threads;
    };

    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(ALLOC_SEED_DIR))
        if (entry.path().extension() == ".gguf") seeds.push_back(entry.path());
    std::sort(seeds.begin(), seeds.end());
    ASSERT_GE(seeds.size(), 21u) << "seeds in " << ALLOC_SEED_DIR;
    // Every seed for each entry (the children answer for those without it) and parakeet's two
    // streaming modes, which its seed has not: a cache-aware model and a buffered one.
    std::vector<std::pair<std::string, std::string>> models; // name, path
    for (const auto& seed : seeds) models.emplace_back(seed.stem().string(), seed.string());
    std::vector<std::pair<std::string, std::string>> streaming_models = models, joint_models;
    for (const auto& model : models)
        if (k_joint_on_gpu_only.count(model.first)) joint_models.push_back(model);
    if (entries.count("stream")) {
        const std::string dir = transcribe::testkit::scratch_dir();
        const std::string written = transcribe::testkit::write_tiny_model(
            PARAKEET_TOOL, dir, "alloc_parakeet", {},
            {{"--style", "chunked_limited", "--head", "rnnt", "--att", "14", "6", "--set",
              "stt.parakeet.encoder.conv_context_left=i32:8", "--set", "stt.parakeet.encoder.conv_context_right=i32:0"},
             {"--style", "chunked_limited_with_rc", "--head", "rnnt", "--att", "4", "2", "--set",
              "stt.parakeet.encoder.att_chunk_left_choices=i32s:[0,4]", "--set",
              "stt.parakeet.encoder.att_chunk_chunk_choices=i32s:[1,2]", "--set",
              "stt.parakeet.encoder.att_chunk_right_choices=i32s:[0,2]"}});
        ASSERT_FALSE(written.empty()) << "the tiny parakeet models were not written";
        streaming_models.emplace_back("parakeet_cache_aware", transcribe::testkit::tiny_variant_path(dir, "alloc_parakeet", 0));
        streaming_models.emplace_back("parakeet_buffered", transcribe::testkit::tiny_variant_path(dir, "alloc_parakeet", 1));
    }
    std::vector<int> thread_counts{1};
    if (several > 1) thread_counts.push_back(several);
    for (const std::string entry : {"run", "batch", "gpu_batch", "stream"}) {
        if (!entries.count(entry)) continue;
        for (const int threads : thread_counts) {
            if (!only_threads.empty() && !only_threads.count(std::to_string(threads))) continue;
            const auto& list = entry == "stream" ? streaming_models : entry == "gpu_batch" ? joint_models : models;
            for (const auto& [name, path] : list) {
                if (!only_seeds.empty() && !only_seeds.count(name)) continue;
                const int seconds = entry == "run" ? 5 : entry == "stream" ? 3 : 2;
                configs_.push_back({name, path, threads, entry, seconds});
            }
        }
    }
    ASSERT_FALSE(configs_.empty()) << "no model or thread count left by ORVIK_ALLOC_FAILURE_SEEDS / _THREADS";
    // Children on half the CPUs: a graph whose threads outnumber the idle CPUs crawls (ggml's
    // workers wait for each other at every node), and ctest runs other tests beside this one.
    auto parallel = [&](int threads) { return std::max(1, std::min(cpus, 8) / (2 * threads)); };
    auto run_by_threads = [&](const std::vector<Case>& cases) {
        std::vector<std::pair<ChildResult, Result>> out(cases.size());
        for (const int threads : thread_counts) {
            std::vector<Case> mine;
            std::vector<size_t> where;
            for (size_t i = 0; i < cases.size(); ++i)
                if (configs_[cases[i].config].threads == threads) {
                    mine.push_back(cases[i]);
                    where.push_back(i);
                }
            if (mine.empty()) continue;
            const auto got = run(mine, parallel(threads));
            for (size_t j = 0; j < got.size(); ++j) out[where[j]] = got[j];
        }
        return out;
    };

    // The counting runs: every one must hold, and each names the sites (on one thread, once more
    // on the first CPU alone).
    std::vector<Case> counting;
    for (size_t i = 0; i < configs_.size(); ++i) counting.push_back({i, "count", "all"});
    auto counted = run_by_threads(counting);
    std::vector<Case> shorter;
    for (size_t i = 0; i < configs_.size(); ++i)
        if (counted[i].second.st2 == 17 || counted[i].second.item2 == 17) { // TRANSCRIBE_STATUS_AUDIO_TOO_LONG
            configs_[i].seconds = 1;
            shorter.push_back(counting[i]);
        }
    const auto recounted = run_by_threads(shorter);
    for (size_t j = 0; j < shorter.size(); ++j) counted[shorter[j].config] = recounted[j];
    std::vector<Case> on_one_cpu;
    for (size_t i = 0; i < configs_.size(); ++i)
        if (configs_[i].threads == 1 && !sweep_all() && !no_entry(counted[i].first))
            on_one_cpu.push_back({i, "count", "one_cpu"});
    const auto counted_on_one_cpu = run_by_threads(on_one_cpu);
    std::map<size_t, std::pair<ChildResult, Sites>> one_cpu_sites;
    for (size_t j = 0; j < on_one_cpu.size(); ++j)
        one_cpu_sites[on_one_cpu[j].config] = {counted_on_one_cpu[j].first,
                                               read_sites(reference_path(on_one_cpu[j].config) + ".sites_one_cpu")};

    std::vector<Case> cases;
    std::map<std::string, std::set<std::string>> with_entry; // entry -> the models that have it
    // entry -> whether a counting run of it on several threads allocated on a pool worker, and as
    // the caller inside a graph: where none did, that entry's worker or caller cases were not made.
    std::map<std::string, std::array<bool, 2>> several_allocated;
    std::vector<std::array<uint64_t, 2>> digests(configs_.size()); // the points of each mode
    for (size_t i = 0; i < configs_.size(); ++i) {
        const auto& [end, r] = counted[i];
        if (no_entry(end)) continue;
        const Config& cfg = configs_[i];
        with_entry[cfg.entry].insert(cfg.seed);
        const std::string why = fault(end, r);
        const Sites sites = read_sites(reference_path(i) + ".sites");
        if (!why.empty() || r.seen <= 0 || sites.empty()) {
            ADD_FAILURE() << cfg.name() << ", " << counting[i].name() << ": "
                          << (why.empty() ? "no allocation of the entry's caller in the run" : why);
            continue;
        }
        std::printf("%-24s %-9s %d thread(s): %ld allocations at %zu sites in a run of %d s (%ld on workers, %ld of "
                    "the caller in graphs; %ld graphs on several threads)\n",
                    cfg.seed.c_str(), cfg.entry.c_str(), cfg.threads, r.seen, sites.size(), cfg.seconds, r.on_workers,
                    r.in_graphs, r.graphs_on_several);
        // The sites are where the code is, the same however many CPUs it may use.
        if (const auto alone = one_cpu_sites.find(i); alone != one_cpu_sites.end()) {
            const auto& [alone_end, alone_sites] = alone->second;
            if (!fault(alone_end, {}).empty())
                ADD_FAILURE() << cfg.name() << ", counting run on one CPU: " << fault(alone_end, {});
            else if (digest_of(alone_sites) != digest_of(sites))
                ADD_FAILURE() << cfg.name() << ": the counting run named " << sites.size() << " sites, on one CPU "
                              << alone_sites.size() << ": the points would follow the machine";
        }
        // The children compute on the threads they are given whatever the load: a run on several
        // that computed every graph on one never reached the session's pool, and its worker and
        // caller cases could not be made.
        if (cfg.threads > 1) {
            if (r.graphs_on_several == 0) {
                ADD_FAILURE() << cfg.name() << ", " << counting[i].name()
                              << ": every graph computed on one thread, no pool worker took part";
                continue;
            }
            std::array<bool, 2>& allocated = several_allocated[cfg.entry];
            allocated[0] = allocated[0] || r.on_workers > 0;
            allocated[1] = allocated[1] || r.in_graphs > 0;
        }
        for (const bool persisting : {false, true}) {
            if (!(persisting ? persistent : one_refusal)) continue;
            const std::string mode = persisting ? "persistent" : "one";
            if (sweep_all()) {
                for (long k = 1; k <= r.seen; ++k) cases.push_back({i, mode, "k:" + std::to_string(k), k});
            } else {
                digests[i][persisting] = add_site_cases(i, mode, sites, budget(cfg, persisting), cases);
            }
            if (!persisting && cfg.threads > 1 && r.on_workers > 0) cases.push_back({i, mode, "worker"});
            if (!persisting && cfg.threads > 1 && r.in_graphs > 0) cases.push_back({i, mode, "caller"});
        }
    }
    // A family whose entry went missing would leave its cases out unseen.
    if (only_seeds.empty()) {
        if (entries.count("batch")) {
            EXPECT_EQ(with_entry["batch"].size(), size_t(k_batch_models)) << "models with a batched run";
        }
        if (entries.count("gpu_batch")) {
            EXPECT_EQ(with_entry["gpu_batch"].size(), k_joint_on_gpu_only.size())
                << "models batched on the stand-in GPU";
        }
        if (entries.count("stream")) {
            EXPECT_EQ(with_entry["stream"].size(), size_t(k_stream_models)) << "models with a stream";
        }
        for (const auto& [entry, allocated] : several_allocated) {
            EXPECT_TRUE(allocated[0]) << "no " << entry << " on several threads allocated on a pool worker";
            EXPECT_TRUE(allocated[1]) << "no " << entry << " on several threads allocated as the caller inside a graph";
        }
    }
    const auto results = run_by_threads(cases);

    // One line per model, thread count and mode: its cases, what the faulted runs answered, what
    // failed.
    struct Tally {
        int cases = 0, refused = 0, nothing_refused = 0, out_of_memory = 0, absorbed = 0;
        double seconds = 0, slowest = 0;
        std::map<std::string, std::vector<std::string>> failures; // what went wrong -> the cases
    };
    std::vector<std::array<Tally, 2>> tallies(configs_.size()); // [one refusal, persistent]
    int failed = 0, unrefused = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [end, r] = results[i];
        Tally& t = tallies[cases[i].config][cases[i].persistent()];
        ++t.cases;
        t.seconds += end.seconds;
        t.slowest = std::max(t.slowest, end.seconds);
        const std::string why = fault(end, r);
        if (nothing_refused(end)) {
            ++t.nothing_refused;
            ++unrefused;
        } else if (r.refused > 0) {
            ++t.refused;
            if (why.empty()) ++(r.st2 == 7 || r.item2 == 7 ? t.out_of_memory : t.absorbed);
        }
        if (why.empty()) continue;
        ++failed;
        t.failures[why].push_back(cases[i].short_name());
    }
    for (size_t i = 0; i < configs_.size(); ++i)
        for (const bool persisting : {false, true}) {
            const Tally& t = tallies[i][persisting];
            if (t.cases == 0) continue;
            const char* mode = persisting ? "refused from it on" : "refused once";
            std::printf("%-20s %-9s %d thread(s), %-18s: %3d cases (points %016llx), %3d refused: %3d out of memory, "
                        "%d absorbed; %d refused nothing; %.1f s in children, the slowest %.1f s\n",
                        configs_[i].seed.c_str(), configs_[i].entry.c_str(), configs_[i].threads, mode, t.cases,
                        (unsigned long long)digests[i][persisting], t.refused, t.out_of_memory, t.absorbed,
                        t.nothing_refused, t.seconds, t.slowest);
            if (t.nothing_refused == t.cases)
                ADD_FAILURE() << configs_[i].name() << ", " << mode << ": no case refused anything (" << t.cases
                              << " cases)";
            for (const auto& [why, which] : t.failures) {
                std::string list;
                for (size_t j = 0; j < which.size() && j < 12; ++j) list += (j ? ", " : "") + which[j];
                if (which.size() > 12) list += ", ...";
                ADD_FAILURE() << configs_[i].name() << ", " << mode << ": " << why << " in " << which.size()
                              << " case(s) (site (its first allocation here), or allocation): " << list;
            }
        }
    std::printf("%zu cases, %d failed, %d refused nothing\n", cases.size(), failed, unrefused);
}

} // namespace
