# CLI11 (the flasher's command line) and nlohmann/json (its JSON Lines output) are header-only
# libraries that Debian installs under /usr/include. Targets: tolvane_cli11, tolvane_json.
# A cross build must not see the rest of /usr/include, so there the two come from a folder
# of the build's own that links to nothing else.
add_library(tolvane_cli11 INTERFACE)
add_library(tolvane_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(headers ${CMAKE_BINARY_DIR}/header-libraries)
  file(MAKE_DIRECTORY ${headers})
  foreach(folder CLI nlohmann)
    if(NOT EXISTS /usr/include/${folder})
      message(FATAL_ERROR "/usr/include/${folder} is missing (scripts/install-deps.sh installs it)")
    endif()
    file(CREATE_LINK /usr/include/${folder} ${headers}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(tolvane_cli11 SYSTEM INTERFACE ${headers})
  target_include_directories(tolvane_json SYSTEM INTERFACE ${headers})
else()
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json 3.10 CONFIG REQUIRED)
  target_link_libraries(tolvane_cli11 INTERFACE CLI11::CLI11)
  target_link_libraries(tolvane_json INTERFACE nlohmann_json::nlohmann_json)
endif()
