# Test helpers shared by every part.
if(ORVIK_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# The interpreter that has Debian's numpy and torch; the first python3 on PATH may be another.
set(ORVIK_REFERENCE_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with numpy and torch for reference checks")

# orvik_add_gtest(<name> SOURCES ... [LIBS ...] [ENV k=v ...] [LABELS ...])
function(orvik_add_gtest name)
  if(NOT ORVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main orvik_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(env ORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR} ORVIK_BINARY_DIR=${CMAKE_BINARY_DIR}
          ORVIK_REFERENCE_PYTHON=${ORVIK_REFERENCE_PYTHON} ${T_ENV})
  # One ctest entry per binary: its environment and labels reach every case, and the
  # binary's own output names any failing case.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${env}" LABELS "gtest;${T_LABELS}" TIMEOUT 900)
endfunction()

# orvik_add_python_test(<name> SCRIPT <file> [ARGS ...] [ENV ...] [LABELS ...])
# Runs a reference check with the reference interpreter; the script computes its own
# references in the same run.
function(orvik_add_python_test name)
  if(NOT ORVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "SCRIPT" "ARGS;ENV;LABELS;DEPENDS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ORVIK_REFERENCE_PYTHON} ${T_SCRIPT} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "ORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVIK_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/transcribe/testkit/python;PYTHONDONTWRITEBYTECODE=1;${T_ENV}"
    LABELS "python;${T_LABELS}")
endfunction()
