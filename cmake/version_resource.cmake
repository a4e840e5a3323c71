# The Windows programs' version resources, one .rc per program from cmake/version.rc.in, so
# the version shown in Explorer's properties is the project's.
#   tolvane_version_resource(<target> "<file description>")
include_guard(GLOBAL)

function(tolvane_version_resource target description)
  # Four numbers, the missing ones 0: 0.1.0 is 0,1,0,0.
  string(REPLACE "." ";" numbers "${PROJECT_VERSION}")
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN numbers "," TOLVANE_RC_VERSION_COMMAS)
  set(TOLVANE_RC_NAME ${target})
  set(TOLVANE_RC_FILE ${target}${CMAKE_EXECUTABLE_SUFFIX})
  set(TOLVANE_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# The packaging scripts name their files after the version; they read it here.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/version.txt CONTENT "@PROJECT_VERSION@\n" @ONLY)
