# The voxtral audio-language family: whisper-style audio encoder, projector and a causal
# language model; single and batched runs.
set(voxtral_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_voxtral SOURCES
  ${voxtral_dir}/arch.cpp
  ${voxtral_dir}/hparams.cpp
  ${voxtral_dir}/weights.cpp
  ${voxtral_dir}/load.cpp
  ${voxtral_dir}/graph_encoder.cpp
  ${voxtral_dir}/graph_decoder.cpp
  ${voxtral_dir}/prompts.cpp
  ${voxtral_dir}/run_support.cpp
  ${voxtral_dir}/run.cpp
  ${voxtral_dir}/batch.cpp
)
