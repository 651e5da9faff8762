# The CPUs this process may use, on the system's own calls alone: the library counts its threads
# with it, and so do the voice helper, the benchmarks and the tests (they include "allowed_cpus.h";
# the library's own files name it from the source root, so its folder stays off their paths).
add_library(orvik_allowed_cpus STATIC ${CMAKE_CURRENT_LIST_DIR}/cpus/allowed_cpus.cpp)
target_include_directories(orvik_allowed_cpus PUBLIC ${CMAKE_CURRENT_LIST_DIR}/cpus
                           PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(orvik_allowed_cpus PRIVATE orvik_warnings)
target_link_libraries(transcribe_internal INTERFACE $<LINK_ONLY:orvik_allowed_cpus>)

# What runs a decode: batch packing and masks, per-utterance loops, the batched step loop, the
# repetition guard and thread counts. May include api/env.h, api/model.h and debug/.
transcribe_area(transcribe_runtime SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/batch_masks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_loops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_step_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repetition_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/team.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_choice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_limit.cpp
)
