# Turns the files of the console's single-page-app tree into one C++ source
# that defines ConsoleDist(): each file's path inside the tree and its bytes,
# in path order. Run at build time:
#   cmake -DROOT=<tree> -DOUT=<source.cc> -P embed_dist.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(arrays "")
set(rows "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${ROOT}/${f}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}};\n")
  string(APPEND rows
    "      {\"${f}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  set(table "  return {};\n")
else()
  set(table "  static const SPAFile kFiles[] = {\n${rows}  };\n  return kFiles;\n")
endif()
file(WRITE "${OUT}.tmp" "// Generated from the console's dist tree by embed_dist.cmake; do not edit.
#include \"internal/console/spa.h\"

namespace tevu::console {
namespace {
${arrays}}  // namespace

std::span<const SPAFile> ConsoleDist() {
${table}}

}  // namespace tevu::console
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
