# The moonshine_streaming recogniser: frame encoder with sliding-window attention, streaming
# operations, single and batched runs. It shares moonshine's cache and decoder builders.
set(moonshine_streaming_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_moonshine_streaming SOURCES
  ${moonshine_streaming_dir}/arch.cpp
  ${moonshine_streaming_dir}/hparams.cpp
  ${moonshine_streaming_dir}/weights.cpp
  ${moonshine_streaming_dir}/load.cpp
  ${moonshine_streaming_dir}/graph_encoder.cpp
  ${moonshine_streaming_dir}/graph_decoder.cpp
  ${moonshine_streaming_dir}/runners.cpp
  ${moonshine_streaming_dir}/session.cpp
  ${moonshine_streaming_dir}/stream.cpp
  ${moonshine_streaming_dir}/run_batch.cpp
)
