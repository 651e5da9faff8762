# The granite_speech recogniser: granite conformer, windowed Q-Former and a Granite language
# model reading a chat prompt; tasks chosen by the prompt.
set(granite_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_granite SOURCES
  ${granite_dir}/arch.cpp
  ${granite_dir}/hparams.cpp
  ${granite_dir}/weights.cpp
  ${granite_dir}/load.cpp
  ${granite_dir}/graph_encoder.cpp
  ${granite_dir}/graph_decoder.cpp
  ${granite_dir}/prompt.cpp
  ${granite_dir}/result.cpp
  ${granite_dir}/run.cpp
  ${granite_dir}/batch.cpp
  ${granite_dir}/mel_input.cpp
  ${granite_dir}/granite_binder.cpp
)
