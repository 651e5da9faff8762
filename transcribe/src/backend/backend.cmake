# Back-end kinds, the TRANSCRIBE_BACKENDS filter over device registries, back-end plans, safe
# teardown, guarded computation, schedulers sized to their graphs, and memory ggml would take
# unchecked. May include debug/ and api/env.h.
transcribe_area(transcribe_backend SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/backend_kind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_registry_ggml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_teardown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guarded_compute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/op_failures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_memory.cpp
)
