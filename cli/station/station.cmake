# The flasher's machine-readable record: the JSON Lines events, the package file's SHA-256 and the
# durable record log (--log). Included from cli/CMakeLists.txt.
add_library(tolvane_station STATIC
  ${CMAKE_CURRENT_LIST_DIR}/station_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_digest.cpp
)
target_include_directories(tolvane_station PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tolvane_station PUBLIC tolvane_update PRIVATE tolvane_json tolvane_warnings)
if(WIN32)
  target_sources(tolvane_station PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/win32/record_log_win32.cpp
  )
  # advapi32: who owns the log.
  target_link_libraries(tolvane_station PRIVATE tolvane_serial advapi32)
else()
  target_sources(tolvane_station PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/posix/record_log_posix.cpp
  )
endif()
