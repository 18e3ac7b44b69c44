# SPDX-License-Identifier: MIT
# The layers' headers. Each layer target sees its own headers and those of the
# layers it links, nothing else: korvane_layer_headers() gives it an include
# directory of its own in the build tree that holds links to exactly the
# headers named, under the names the sources include them by. A file that
# includes a header of a layer above its own (a line including a protocol
# header, the tool's common including a gateway header) then fails to
# compile: the header is not on its include path.
#
#   korvane_layer_headers(TARGET SCOPE NAME=PATH ...)
#
# NAME is the include name ("korvane/port.h", or "common" for a whole folder),
# PATH the file or folder it names, relative to the calling directory. SCOPE
# is PUBLIC for headers the layers above include, PRIVATE for the layer's own.
function(korvane_layer_headers target scope)
  set(root ${CMAKE_BINARY_DIR}/layers/${target}/${scope})
  file(REMOVE_RECURSE ${root})
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "=" split)
    string(SUBSTRING "${entry}" 0 ${split} name)
    math(EXPR after "${split} + 1")
    string(SUBSTRING "${entry}" ${after} -1 path)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "korvane_layer_headers(${target}): ${path} does not exist")
    endif()
    cmake_path(GET name PARENT_PATH parent)
    file(MAKE_DIRECTORY ${root}/${parent})
    file(CREATE_LINK ${path} ${root}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()
