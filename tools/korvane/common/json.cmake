# SPDX-License-Identifier: MIT
# korvane_json: the nlohmann-json headers. A native build takes the package's
# CMake target; a cross build (whose find root hides the host's packages)
# links the host's header directory into the build tree, so that nothing
# else of the host's /usr/include is on the include path.
find_package(nlohmann_json 3.10 QUIET)
add_library(korvane_json INTERFACE)
if(nlohmann_json_FOUND)
  target_link_libraries(korvane_json INTERFACE nlohmann_json::nlohmann_json)
else()
  find_path(KORVANE_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(korvane_json_include ${CMAKE_BINARY_DIR}/korvane-json-include)
  file(MAKE_DIRECTORY ${korvane_json_include})
  file(CREATE_LINK ${KORVANE_NLOHMANN_DIR}/nlohmann ${korvane_json_include}/nlohmann SYMBOLIC)
  target_include_directories(korvane_json SYSTEM INTERFACE ${korvane_json_include})
endif()
