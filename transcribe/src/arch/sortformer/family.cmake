# The sortformer diarizer: its model, network, streaming run with the speaker cache, and the
# diarization operations of its dispatch table.
set(sortformer_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_sortformer SOURCES
  ${sortformer_dir}/arch.cpp
  ${sortformer_dir}/hparams.cpp
  ${sortformer_dir}/weights.cpp
  ${sortformer_dir}/load.cpp
  ${sortformer_dir}/graph.cpp
  ${sortformer_dir}/stream_run.cpp
  ${sortformer_dir}/diarize.cpp
  ${sortformer_dir}/speaker_cache.cpp
)
