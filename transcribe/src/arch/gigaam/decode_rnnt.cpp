// The RNN-T head decoded greedily on the host: an LSTM predictor and a joint network over the
// encoder frames, each token reported with the frame it came from.
//
// A step reads every weight of the predictor and the joint (megabytes at the released sizes) for a
// few microseconds of arithmetic, far too little for a graph per step. So the decoder runs as a
// team of the session's threads (runtime/team.h): every member walks the same loop, computes its
// own units of the LSTM and its own strips of each product, and meets the others before it reads
// their outputs. A member keeps the same share of every matrix from step to step, so its share
// stays in its core's cache. Each product gives the same bits however it is shared out
// (blocks/host_matrix.h), and every member takes each decision from the whole row: the tokens,
// frames and every value are those of one thread.
#include <algorithm>
#include <cmath>

#include "arch/gigaam/gigaam_model.h"
#include "debug/log.h"
#include "runtime/threads.h"

namespace transcribe::gigaam {

namespace {

constexpr int k_blank_chunk = 32;
// Rows of a scan computed at once: one tile of the matrix product's kernel.
constexpr int k_scan_rows = 6;
// A member's share of a step below this many bytes of weights is read in about the time the
// members take to meet: fewer members then.
constexpr size_t k_min_share_bytes = size_t(256) << 10;
// A leg of the loop reads about this much before the team ends and the next leg takes as many
// threads as the machine's load allows then (a few milliseconds).
constexpr double k_leg_bytes = double(1 << 30);

bool packed_ok(const PackedHeads& p, int64_t d, int64_t h, int64_t j, int64_t c) {
    return p.predictor.hidden() == h && p.joint_enc.outputs() == j && p.joint_enc.inputs() == d &&
           p.joint_pred.outputs() == j && p.joint_pred.inputs() == h && p.joint_out.outputs() == c &&
           p.joint_out.inputs() == j;
}

// The largest logit of a member's classes: the first of equal ones. The member whose share holds
// class 0 starts from it, as a scan of the whole row does; the others start from nothing and take
// only a value above minus infinity, so that combining the shares in order (combine) picks the
// class a scan of the whole row picks, NaNs included.
struct Best {
    float value = -INFINITY;
    int index = -1;
};

Best best_of(const float* row, int64_t begin, int64_t end) {
    Best b;
    if (begin >= end) return b;
    if (begin == 0) b = {row[0], 0};
    for (int64_t k = std::max<int64_t>(begin, 1); k < end; ++k)
        if (row[k] > b.value) b = {row[k], int(k)};
    return b;
}

int combine(const Best* shares, int members) {
    Best b;
    for (int m = 0; m < members; ++m)
        if (shares[m].index >= 0 && (b.index < 0 || shares[m].value > b.value)) b = shares[m];
    return std::max(b.index, 0);
}

// Where the loop stands between legs.
struct Position {
    bool started = false;
    int v = 0;          // the frame the next scan starts at
    int committed = 0;  // which of the two states is committed; the other is the candidate
    int parity = 0;     // which logits buffer the next joint evaluation writes
    int last = -1;      // the last emitted token
};

// What the members share.
struct RnntRun {
    RnntRun(const HostDecoderWeights& w_, const GigaamHParams& hp, const float* enc_, int n_frames_, int max_symbols_,
            std::vector<int32_t>& tokens_, std::vector<int32_t>& frames_)
        : w(w_), p(w_.packed), enc(enc_), n_frames(n_frames_), max_symbols(max_symbols_), d(hp.d_model),
          h(hp.pred_hidden), j(hp.joint_hidden), c(hp.joint_classes), blank(hp.joint_classes - 1), tokens(tokens_),
          frames(frames_) {
        const size_t hn = size_t(h);
        proj.assign(size_t(n_frames) * size_t(j), 0.0f);
        for (int i = 0; i < 2; ++i) {
            hs[i].assign(hn, 0.0f);
            cs[i].assign(hn, 0.0f);
            logits[i].assign(size_t(k_scan_rows) * size_t(c), 0.0f);
        }
        gates.assign(size_t(p.predictor.groups() * blocks::k_panel), 0.0f);
        zero.assign(hn, 0.0f);
        q.assign(size_t(j), 0.0f);
    }

    const HostDecoderWeights& w;
    const PackedHeads& p;
    const float* enc;
    int n_frames, max_symbols, d, h, j, c, blank;
    std::vector<float> proj;               // frames × J: the joint's projection of the encoder
    std::vector<float> hs[2], cs[2];       // committed and candidate LSTM states
    std::vector<float> gates;              // 64 per group of 16 units
    std::vector<float> zero;               // the first step's input
    std::vector<float> q;                  // the joint's projection of the predictor output
    std::vector<float> logits[2];          // k_scan_rows × C each: the joint's output
    std::vector<Best> best[2];             // k_scan_rows × members each
    std::vector<std::vector<float>> hidden; // per member: k_scan_rows × J
    std::vector<int32_t>& tokens;
    std::vector<int32_t>& frames;
    Position at;

    void size_for(int members) {
        hidden.assign(size_t(members), std::vector<float>(size_t(k_scan_rows) * size_t(j)));
        for (std::vector<Best>& b : best) b.assign(size_t(k_scan_rows) * size_t(members), Best{});
    }
};

// One member's part of the loop.
class Member {
public:
    Member(RnntRun& r, const Team& team)
        : r_(r), team_(team), groups_(share(r.p.predictor.groups())), pred_(share(r.p.joint_pred.strips())),
          out_(share(r.p.joint_out.strips())), hidden_(r.hidden[size_t(team.member())].data()) {}

    // Runs until the last frame or until the leg has read about `budget` steps of weights.
    void leg(int64_t budget) {
        Position at = r_.at;
        // Every member has its copy of the position before the leader may write it back.
        team_.sync();
        if (!at.started) {
            project_frames();
            predict(at, r_.zero.data());
            if (team_.leader())
                blocks::note_host_product("joint.enc", r_.proj.data(), r_.n_frames, r_.j, size_t(r_.j), team_.members());
            at.started = true;
        }
        for (int64_t steps = 0; at.v < r_.n_frames && steps < budget; ++steps) frame(at, steps);
        if (team_.leader()) r_.at = at;
    }

private:
    struct Range {
        int64_t begin, end;
    };
    Range share(int64_t n) const { return {team_.begin_of(n), team_.end_of(n)}; }

    // proj = encoder frames · joint encoder weightᵀ + bias, a member's rows of frames each.
    void project_frames() {
        const Range rows = share(r_.n_frames);
        const size_t jn = size_t(r_.j);
        float* out = r_.proj.data() + size_t(rows.begin) * jn;
        blocks::host_gemm(r_.p.joint_enc, r_.enc + size_t(rows.begin) * size_t(r_.d), size_t(r_.d),
                          rows.end - rows.begin, out, jn, 0, r_.p.joint_enc.strips());
        for (int64_t f = rows.begin; f < rows.end; ++f)
            for (size_t k = 0; k < jn; ++k) r_.proj[size_t(f) * jn + k] += r_.w.joint_enc_b[k];
    }

    // The candidate state from the committed one and input x, and q from the candidate output.
    void predict(const Position& at, const float* x) {
        const int cand = 1 - at.committed;
        r_.p.predictor.step(x, r_.hs[at.committed].data(), r_.cs[at.committed].data(), r_.hs[cand].data(),
                            r_.cs[cand].data(), r_.gates.data(), groups_.begin, groups_.end);
        team_.sync();
        if (team_.leader())
            blocks::note_host_product("predictor.gates", r_.gates.data(), 1, int64_t(r_.gates.size()), 0,
                                      team_.members());
        blocks::host_gemv(r_.p.joint_pred, r_.hs[cand].data(), r_.q.data(), pred_.begin, pred_.end, false);
        const int64_t end = std::min<int64_t>(r_.j, pred_.end * blocks::k_strip);
        for (int64_t k = pred_.begin * blocks::k_strip; k < end; ++k) r_.q[size_t(k)] += r_.w.joint_pred_b[size_t(k)];
        team_.sync();
        if (team_.leader()) blocks::note_host_product("joint.pred", r_.q.data(), 1, r_.j, 0, team_.members());
    }

    // Logits of frames v … v + n - 1 (n ≤ k_scan_rows) against q, each member's classes; the class
    // of every row.
    // Returns the first row whose class is not the blank (its class in `cls`), or -1.
    int joint(Position& at, int v, int n, int& cls) {
        const size_t jn = size_t(r_.j), cn = size_t(r_.c);
        for (int row = 0; row < n; ++row) {
            const float* p = r_.proj.data() + size_t(v + row) * jn;
            float* out = hidden_ + size_t(row) * jn;
            for (size_t k = 0; k < jn; ++k) out[k] = std::max(0.0f, p[k] + r_.q[k]);
        }
        std::vector<float>& logits = r_.logits[at.parity];
        Best* best = r_.best[at.parity].data();
        at.parity ^= 1;
        if (n == 1)
            blocks::host_gemv(r_.p.joint_out, hidden_, logits.data(), out_.begin, out_.end, false);
        else
            blocks::host_gemm(r_.p.joint_out, hidden_, jn, n, logits.data(), cn, out_.begin, out_.end);
        const int64_t first = out_.begin * blocks::k_strip, end = std::min<int64_t>(r_.c, out_.end * blocks::k_strip);
        const int members = team_.members();
        for (int row = 0; row < n; ++row) {
            float* l = logits.data() + size_t(row) * cn;
            for (int64_t k = first; k < end; ++k) l[k] += r_.w.joint_out_b[size_t(k)];
            best[row * members + team_.member()] = best_of(l, first, end);
        }
        team_.sync();
        if (team_.leader()) blocks::note_host_product("joint.out", logits.data(), n, r_.c, cn, members);
        for (int row = 0; row < n; ++row) {
            cls = combine(best + row * members, members);
            if (cls != r_.blank) return row;
        }
        return -1;
    }

    void emit(Position& at, int token, int frame) {
        at.last = token;
        at.committed = 1 - at.committed;
        if (!team_.leader()) return;
        r_.tokens.push_back(token);
        r_.frames.push_back(frame);
    }

    const float* embedding(int token) const { return r_.w.embed.data() + size_t(token) * size_t(r_.h); }

    // A blank scan from frame v and, on a token, the further symbols of its frame. The scan takes
    // its chunk's first row alone, then the rest a tile of rows at a time, and stops at the first
    // piece with a token: the rows after it would only be computed to be dropped, and a token on
    // the very next frame is common.
    void frame(Position& at, int64_t& steps) {
        const int n = std::min(k_blank_chunk, r_.n_frames - at.v);
        int cls = r_.blank, first = -1;
        for (int r = 0; r < n && first < 0;) {
            const int rows = r == 0 ? 1 : std::min(k_scan_rows, n - r);
            const int found = joint(at, at.v + r, rows, cls);
            if (found >= 0) first = r + found;
            r += rows;
        }
        if (first < 0) {
            at.v += n;
            return;
        }
        at.v += first;
        emit(at, cls, at.v);
        int emitted = 1;
        bool ended_on_blank = false;
        while (r_.max_symbols < 1 || emitted < r_.max_symbols) {
            predict(at, embedding(at.last));
            ++steps;
            int k = r_.blank;
            joint(at, at.v, 1, k);
            if (k == r_.blank) {
                ended_on_blank = true;
                break;
            }
            emit(at, k, at.v);
            ++emitted;
        }
        ++at.v;
        if (!ended_on_blank) predict(at, embedding(at.last));
    }

    RnntRun& r_;
    const Team& team_;
    Range groups_, pred_, out_;
    float* hidden_;
};

} // namespace

transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc,
                                     int n_frames, int max_symbols, std::vector<int32_t>& tokens,
                                     std::vector<int32_t>& frames, int n_threads) {
    tokens.clear();
    frames.clear();
    const int d = hp.d_model, h = hp.pred_hidden, j = hp.joint_hidden, c = hp.joint_classes;
    if (n_frames <= 0 || enc == nullptr || c <= 0 || h <= 0 || j <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!rnnt_head_fits(w, hp)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "gigaam decoder (rnnt): host head shape mismatch (embed=%zu expected=%lld, "
                "joint_out=%zu expected=%lld)",
                w.embed.size(), static_cast<long long>(int64_t(c) * h), w.joint_out_w.size(),
                static_cast<long long>(int64_t(c) * j));
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const PackedHeads& p = w.packed;
    if (!packed_ok(p, d, h, j, c)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam decoder (rnnt): the head was not packed for its sizes");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    RnntRun r(w, hp, enc, n_frames, max_symbols, tokens, frames);
    const size_t step_bytes = p.predictor.bytes() + p.joint_pred.bytes() + p.joint_out.bytes();
    const int wanted = int(std::clamp<size_t>(step_bytes / k_min_share_bytes, 1, size_t(bounded_threads(n_threads))));
    const int64_t budget = std::max<int64_t>(1, int64_t(k_leg_bytes / double(step_bytes)));
    while (!r.at.started || r.at.v < n_frames) {
        run_team(wanted, [&](const Team& team) {
            if (team.leader()) r.size_for(team.members());
            // The buffers are sized before any member uses them.
            team.sync();
            Member(r, team).leg(budget);
        });
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::gigaam
