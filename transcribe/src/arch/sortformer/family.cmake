# The sortformer diarizer. So far its streaming memory: chunk geometry, FIFO and speaker cache.
set(sortformer_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_sortformer SOURCES
  ${sortformer_dir}/speaker_cache.cpp
)
