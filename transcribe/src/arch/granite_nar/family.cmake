# The granite_speech_nar recogniser: granite conformer with a BPE CTC draft, windowed projector,
# and one bidirectional language-model pass that rewrites the draft.
set(granite_nar_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_granite_nar SOURCES
  ${granite_nar_dir}/arch.cpp
  ${granite_nar_dir}/hparams.cpp
  ${granite_nar_dir}/weights.cpp
  ${granite_nar_dir}/load.cpp
  ${granite_nar_dir}/graph_encoder.cpp
  ${granite_nar_dir}/graph_forward.cpp
  ${granite_nar_dir}/graph_inputs.cpp
  ${granite_nar_dir}/decode.cpp
  ${granite_nar_dir}/run.cpp
)
