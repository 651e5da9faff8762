#pragma once
// The transcript as the decoder writes it: "[S<n>]" speaker tags open turns and "[<seconds>]"
// markers time them. Parsed into timed, speaker-attributed segments and a clean text, then
// filtered by what the caller asked for.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/moss/moss_model.h"

namespace transcribe::moss {

bool parse_diarized_transcript(const std::string& text, long long duration_ms,
                               std::vector<transcribe_session::SegmentEntry>& segments,
                               std::vector<SpeakerSegmentEntry>& speakers, std::string& clean_text);
bool try_time(const std::string& text, size_t pos, long long& ms, size_t& after);
std::string trimmed(const std::string& s);
void apply_result_policy(const transcribe_run_params* params, std::vector<transcribe_session::SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speakers);
int returned_timestamp_kind(const transcribe_run_params* params);

// Writes raw text, clean text, segments, speaker segments and timestamp kind into `target`
// (a session or a result set).
template <class Target>
void install_transcript(Target& target, const transcribe_run_params* params, const std::string& text,
                        long long duration_ms) {
    target.raw_text = text;
    if (parse_diarized_transcript(text, duration_ms, target.segments, target.speaker_segments, target.text)) {
        apply_result_policy(params, target.segments, target.speaker_segments);
        target.result_timestamps = returned_timestamp_kind(params);
        return;
    }
    target.text = text;
    target.result_timestamps = 0;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    target.segments.push_back(seg);
}

transcribe_session::ResultSet finalize_utterance(const MossModel& m, const transcribe_run_params* params,
                                                 std::vector<int> tokens, int n_samples);

} // namespace transcribe::moss
