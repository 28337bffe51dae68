# Writes a C++ source holding every file of the built page tree as a byte array (cmake -P).
# Input: -DDIST=<the vite output folder> -DOUT=<the .cc to write>.
cmake_minimum_required(VERSION 3.25)
if(NOT DIST OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DDIST=<dir> -DOUT=<file.cc> -P embed.cmake")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
# The server expects exactly the page and its two assets; anything else is a stale or stray file.
set(scripts ${files})
list(FILTER scripts INCLUDE REGEX "^assets/[^/]+\\.js$")
set(styles ${files})
list(FILTER styles INCLUDE REGEX "^assets/[^/]+\\.css$")
list(LENGTH files count)
list(LENGTH scripts nscripts)
list(LENGTH styles nstyles)
if(NOT "index.html" IN_LIST files OR NOT count EQUAL 3 OR NOT nscripts EQUAL 1 OR NOT nstyles EQUAL 1)
  message(FATAL_ERROR "${DIST} must hold index.html, one assets/*.js and one assets/*.css; it holds: ${files}")
endif()

set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  file(READ "${DIST}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the initialiser into lines of 32 bytes so that compilers and editors cope.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${i}[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(source "// Generated from the built page tree by installer/web/embed.cmake; do not edit.
#include \"installer/web_content.h\"

namespace installer {
namespace {

${arrays}
}  // namespace

std::span<const webFile> webContent() {
  static const webFile files[] = {
${entries}  };
  return files;
}

}  // namespace installer
")

file(WRITE "${OUT}" "${source}")
