# Back-end kinds, the TRANSCRIBE_BACKENDS filter over device registries, back-end plans, the
# products left to ggml's BLAS back-end, and safe teardown. May include debug/ and api/env.h.
set(backend_libs "")
if(ORVIK_GGML_BLAS_VENDOR STREQUAL "OpenBLAS")
  # ggml's BLAS back-end runs OpenBLAS: its kernel set decides whether the back-end is offered.
  set(backend_libs PkgConfig::OPENBLAS)
endif()
transcribe_area(transcribe_backend SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/backend_kind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_registry_ggml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_teardown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blas_kernels.cpp
  LIBS ${backend_libs}
)
if(backend_libs)
  target_compile_definitions(transcribe_backend PRIVATE TRANSCRIBE_BLAS_OPENBLAS)
endif()
