# Writes the program version into a C++ source at build time: the project's version, and the
# git description when the sources are a git checkout ("0.1.0 (git 3e03552-dirty)"). The file
# is rewritten only when the text changes, so a build without changes recompiles nothing.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P write_version.cmake
set(text "${VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --tags
                  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE description
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND description)
    set(text "${VERSION} (git ${description})")
  endif()
endif()
set(content "// Written by cmake/write_version.cmake at build time.\n#include \"update/version.h\"\n\nnamespace tolvane {\n\nstd::string_view ProgramVersion() { return \"${text}\"; }\n\n}  // namespace tolvane\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
