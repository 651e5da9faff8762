# The moss recogniser: windowed audio encoder, merge adaptor and a Qwen3-style decoder whose
# transcript carries speaker tags and time markers.
set(moss_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_moss SOURCES
  ${moss_dir}/arch.cpp
  ${moss_dir}/hparams.cpp
  ${moss_dir}/weights.cpp
  ${moss_dir}/load.cpp
  ${moss_dir}/encoder.cpp
  ${moss_dir}/prompt.cpp
  ${moss_dir}/transcript.cpp
  ${moss_dir}/decoder.cpp
  ${moss_dir}/profile.cpp
  ${moss_dir}/run.cpp
  ${moss_dir}/run_batch.cpp
)
