# SPDX-License-Identifier: MIT
# Writes OUT, a C++ file holding the page's files as bytes (PageAssets(),
# gateway/page_assets.h), from FILES, a list of PATH=ROUTE entries (the type
# from the file's extension); run
# with cmake -P at build time. The page is served from these bytes only: the
# program reads no file for it. More than MOST bytes in all stop the build.
set(total 0)
set(arrays "")
set(rows "")
set(index 0)
foreach(entry IN LISTS FILES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 route)
  get_filename_component(extension "${path}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  else()
    message(FATAL_ERROR "no Content-Type for ${path}")
  endif()
  file(SIZE "${path}" size)
  math(EXPR total "${total} + ${size}")
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
  string(APPEND arrays "const unsigned char File${index}[] = {\n${hex}};\n")
  string(APPEND rows "      {\"${route}\", \"${type}\", Bytes(File${index}, sizeof File${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(total GREATER MOST)
  message(FATAL_ERROR "the page is ${total} bytes, more than ${MOST}")
endif()
file(WRITE "${OUT}.new" "// Made by tools/korvane/gateway/page/embed.cmake from the page's files.
#include \"gateway/page_assets.h\"

namespace korvane::cli::serve {
namespace {

${arrays}
std::string_view Bytes(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

const std::vector<PageAsset>& PageAssets() {
  static const std::vector<PageAsset> assets = {
${rows}  };
  return assets;
}

}  // namespace korvane::cli::serve
")
# Unchanged bytes keep the file's time, and the build does not recompile it.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
