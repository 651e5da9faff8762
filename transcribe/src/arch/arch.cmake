# The dispatch table every family fills (arch.h) and the stand-ins of families not built yet.
# Each family lives in arch/<family>/ with its own family.cmake; it may include every core area and blocks/.
transcribe_area(transcribe_arch_stubs SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/stubs.cpp
)
