# The station's records to an MQTT broker (--publish): the outbox on disk and the publishing
# thread (libmosquitto). Included from cli/CMakeLists.txt.
add_library(tolvane_publish STATIC ${CMAKE_CURRENT_LIST_DIR}/record_envelope.cpp)
target_include_directories(tolvane_publish PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tolvane_publish PUBLIC tolvane_broker PRIVATE tolvane_json tolvane_warnings)
if(WIN32)
  target_sources(tolvane_publish PRIVATE ${CMAKE_CURRENT_LIST_DIR}/win32/publisher_win32.cpp)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBMOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
  target_sources(tolvane_publish PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/posix/outbox_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/publisher_mosquitto.cpp
  )
  target_link_libraries(tolvane_publish PRIVATE PkgConfig::LIBMOSQUITTO Threads::Threads)
endif()
