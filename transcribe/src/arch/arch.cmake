# The dispatch table every family fills is arch.h. Each family lives in arch/<family>/ with its
# own family.cmake (found by the glob in the parent list); it may include every core area and blocks/.
