# The moonshine recogniser: raw-sample encoder-decoder with a cached greedy decoder.
set(moonshine_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_moonshine SOURCES
  ${moonshine_dir}/arch.cpp
  ${moonshine_dir}/hparams.cpp
  ${moonshine_dir}/key_reader.cpp
  ${moonshine_dir}/weights.cpp
  ${moonshine_dir}/weight_binder.cpp
  ${moonshine_dir}/kv_cache.cpp
  ${moonshine_dir}/load.cpp
  ${moonshine_dir}/graph_parts.cpp
  ${moonshine_dir}/graph_encoder.cpp
  ${moonshine_dir}/graph_decoder.cpp
  ${moonshine_dir}/graph_batched.cpp
  ${moonshine_dir}/runner.cpp
  ${moonshine_dir}/session.cpp
  ${moonshine_dir}/run_batch.cpp
)
