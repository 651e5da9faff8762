# The streaming voxtral family: causal embedder and sliding-window encoder, time-conditioned
# causal language model.
set(voxtral_realtime_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_voxtral_realtime SOURCES
  ${voxtral_realtime_dir}/arch.cpp
  ${voxtral_realtime_dir}/hparams.cpp
  ${voxtral_realtime_dir}/weights.cpp
  ${voxtral_realtime_dir}/load.cpp
  ${voxtral_realtime_dir}/graph_encoder.cpp
  ${voxtral_realtime_dir}/graph_decoder.cpp
  ${voxtral_realtime_dir}/ada.cpp
  ${voxtral_realtime_dir}/run_support.cpp
  ${voxtral_realtime_dir}/run.cpp
  ${voxtral_realtime_dir}/batch.cpp
  ${voxtral_realtime_dir}/graph_stream.cpp
  ${voxtral_realtime_dir}/stream_step.cpp
  ${voxtral_realtime_dir}/stream.cpp
)
