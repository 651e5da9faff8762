# The granite_speech5_ctc recogniser: deltas and stacked frames through the granite conformer,
# a self-conditioned intermediate CTC and a greedy CTC head with per-token probabilities.
set(granite5_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_granite5_ctc SOURCES
  ${granite5_dir}/arch.cpp
  ${granite5_dir}/hparams.cpp
  ${granite5_dir}/weights.cpp
  ${granite5_dir}/load.cpp
  ${granite5_dir}/input.cpp
  ${granite5_dir}/graph.cpp
  ${granite5_dir}/decode.cpp
  ${granite5_dir}/run.cpp
)
