# The funasr_nano recogniser: the sensevoice family's SANM encoder, an adaptor and a causal
# language model decoding greedily after a chat prompt.
set(funasr_nano_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_funasr_nano SOURCES
  ${funasr_nano_dir}/arch.cpp
  ${funasr_nano_dir}/hparams.cpp
  ${funasr_nano_dir}/load.cpp
  ${funasr_nano_dir}/graphs.cpp
  ${funasr_nano_dir}/graphs_batched.cpp
  ${funasr_nano_dir}/prompt.cpp
  ${funasr_nano_dir}/run.cpp
  ${funasr_nano_dir}/run_batch.cpp
)
