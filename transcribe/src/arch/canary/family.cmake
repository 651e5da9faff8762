# The canary recogniser: the shared FastConformer encoder, a Transformer decoder with cross
# attention, and task prompts for transcription and translation.
set(canary_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_canary SOURCES
  ${canary_dir}/arch.cpp
  ${canary_dir}/hparams.cpp
  ${canary_dir}/weights.cpp
  ${canary_dir}/load.cpp
  ${canary_dir}/prompt.cpp
  ${canary_dir}/graph_encoder.cpp
  ${canary_dir}/encode.cpp
  ${canary_dir}/run.cpp
  ${canary_dir}/run_decode.cpp
  ${canary_dir}/batch.cpp
)
