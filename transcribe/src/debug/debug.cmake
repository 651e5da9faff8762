# The library's one log sink (the tensor library's lines routed into it) and the
# TRANSCRIBE_DUMP_DIR tensor dumps. May include api/env.h and the public header.
transcribe_area(transcribe_debug SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_dump.cpp
)
