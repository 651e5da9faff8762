# ggml, the tensor library: an installed one, a local source tree, or the pinned release
# fetched by cmake/fetch-ggml.sh into a cache outside the build tree. Built statically
# with the CPU back-end only. ggml's source carries our patch (cmake/patches/, applied by
# fetch-ggml.sh): a thread pool that cannot start all its workers keeps those that started
# instead of ending the process; a refused allocation in a thread pool, the graph allocator, the
# scheduler or the CPU back-end is a failure they return and outlive; a back-end that switches to
# another pool leaves the old one running (it may be running a graph); F16 vector sums stay in
# F32 whatever FP16 arithmetic the compiler offers (AVX512-FP16, AVX10); and flash attention over
# one query row gives the same bits on any thread count.

# The version of cmake/patches/ggml-resource-failures.patch the library needs (its
# GGML_RESOURCE_FAILURES_PATCH).
set(ORVIK_GGML_PATCH_VERSION 5)
set(ORVIK_GGML_FROM "")
file(GLOB ORVIK_GGML_PATCHES ${CMAKE_CURRENT_LIST_DIR}/patches/*.patch)
if(ORVIK_USE_SYSTEM_GGML)
  find_package(ggml CONFIG QUIET)
  if(ggml_FOUND)
    set(ORVIK_GGML_FROM "installed")
    # The library needs this version of the patch: an older one leaves a scheduler or back-end
    # whose allocation was refused naming freed memory, hangs a graph computed inside a host task,
    # sums F16 in FP16, or decodes with other bits on another thread count. The check compiles against the installed header's
    # GGML_RESOURCE_FAILURES_PATCH and links ggml_resource_failures_patch, which the header maps to
    # a name that carries the version (versions 1 and 2 had neither, version 3 an unversioned name).
    # Checked on every configure, so that a fixed installation is seen.
    try_compile(ORVIK_INSTALLED_GGML_PATCHED ${CMAKE_BINARY_DIR}/ggml-patch-check
                ${CMAKE_CURRENT_LIST_DIR}/ggml-patch-check orvik_ggml_patch_check
                CMAKE_FLAGS -Dggml_DIR=${ggml_DIR} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
                            -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
                            -DORVIK_GGML_PATCH_VERSION=${ORVIK_GGML_PATCH_VERSION}
                NO_CACHE OUTPUT_VARIABLE ggml_check_output)
    if(NOT ORVIK_INSTALLED_GGML_PATCHED)
      file(WRITE ${CMAKE_BINARY_DIR}/ggml-patch-check.log "${ggml_check_output}")
      message(FATAL_ERROR "The installed ggml (${ggml_DIR}) lacks version ${ORVIK_GGML_PATCH_VERSION} of "
                          "cmake/patches/ggml-resource-failures.patch: a program built against it finds no "
                          "GGML_RESOURCE_FAILURES_PATCH ${ORVIK_GGML_PATCH_VERSION} in ggml-cpu.h or no "
                          "ggml_resource_failures_patch_v${ORVIK_GGML_PATCH_VERSION} in the library (the name the "
                          "header gives ggml_resource_failures_patch). Install ggml 0.23.0 built from a source "
                          "tree with that patch applied (`patch -p1 < cmake/patches/ggml-resource-failures.patch` "
                          "in an unpatched ggml directory), or configure with -DORVIK_USE_SYSTEM_GGML=OFF to build "
                          "the fetched, patched release. The failed build: ${CMAKE_BINARY_DIR}/ggml-patch-check.log")
    endif()
  endif()
endif()

if(NOT ORVIK_GGML_FROM)
  if(ORVIK_GGML_SOURCE_DIR)
    set(ggml_src ${ORVIK_GGML_SOURCE_DIR})
  else()
    execute_process(
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/fetch-ggml.sh
      OUTPUT_VARIABLE ggml_src OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE ggml_rc)
    if(NOT ggml_rc EQUAL 0)
      message(FATAL_ERROR "Could not fetch ggml's source (see above)")
    endif()
    # A changed patch names a new cache folder: configure again to build from it.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_LIST_DIR}/fetch-ggml.sh ${ORVIK_GGML_PATCHES})
  endif()
  # The marker's value is the patch's version: a tree with an older one lacks what the library needs.
  file(STRINGS ${ggml_src}/include/ggml-cpu.h ggml_patched
       REGEX "define GGML_RESOURCE_FAILURES_PATCH ${ORVIK_GGML_PATCH_VERSION}$")
  if(NOT ggml_patched)
    message(FATAL_ERROR "ggml's source in ${ggml_src} lacks version ${ORVIK_GGML_PATCH_VERSION} of "
                        "cmake/patches/ggml-resource-failures.patch (without it a process that cannot start "
                        "a compute thread or allocate a thread pool ends, a scheduler or back-end whose memory "
                        "was refused is left naming freed memory, a graph computed inside a host task can "
                        "hang, F16 sums lose precision on processors with FP16 arithmetic, and attention over "
                        "one query row gives other bits on another thread count). Apply it to an unpatched copy of ggml 0.23.0 with "
                        "`patch -p1 -d <copy> < ${CMAKE_CURRENT_LIST_DIR}/patches/ggml-resource-failures.patch`, "
                        "or leave ORVIK_GGML_SOURCE_DIR empty to build the fetched, patched release.")
  endif()
  set(GGML_STATIC ON CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  # Our sessions own their CPU thread pools; OpenMP would bypass them.
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  # The tiled matrix-product kernels: small per-frame graphs (voice activity) gain most.
  set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
  # ggml's BLAS back-end stays out: its OpenBLAS workers compete with ggml's own for the cores,
  # and on several threads it made encoders slower (bench_whisper, bench_parakeet).
  set(GGML_BLAS OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ggml_src} ${CMAKE_BINARY_DIR}/_deps/ggml EXCLUDE_FROM_ALL SYSTEM)
  if(ORVIK_FUZZ)
    # The kernels compare on every element of their inner loops; traced for the fuzzer, those
    # comparisons took most of a load-and-run input. Their branches still count as coverage.
    foreach(target IN ITEMS ggml-base ggml-cpu)
      if(TARGET ${target})
        target_compile_options(${target} PRIVATE -fno-sanitize-coverage=trace-cmp)
      endif()
    endforeach()
  endif()
  set(ORVIK_GGML_FROM "${ggml_src}")
endif()
message(STATUS "ggml: ${ORVIK_GGML_FROM}")

# One target name for every source of ggml.
if(NOT TARGET orvik_ggml)
  add_library(orvik_ggml INTERFACE)
  if(TARGET ggml::ggml)
    target_link_libraries(orvik_ggml INTERFACE ggml::ggml)
  else()
    target_link_libraries(orvik_ggml INTERFACE ggml)
  endif()
endif()
