# Writes a C++ source that carries the message catalogues as constant data,
# so the program needs no files beside it at run time.
#
#   cmake -DOUTPUT=<file.cpp> -DDIR=<catalogue folder> -DIDS=en,fi -P embed_catalogues.cmake
#
# reads <DIR>/<id>.json for every id, and keeps the ids in the order given.
#
# Every byte is written as a \xNN escape inside string literals: no byte of
# the JSON can end a literal early, and the table is constant-initialised.

set(body "")
set(table "")
string(REPLACE "," ";" ids "${IDS}")
foreach(id IN LISTS ids)
  set(path "${DIR}/${id}.json")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # 64 bytes to a line.
  string(REPEAT "[0-9a-f]" 128 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" lines "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${lines}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  string(APPEND body "constexpr std::string_view k_${id}{\n    \"${escaped}\",\n    ${size}};\n\n")
  string(APPEND table "    {\"${id}\", k_${id}},\n")
endforeach()

set(content "// Generated at build time from the catalogue files; do not edit.
#include \"i18n/catalog.h\"

#include <string_view>

namespace i18n::catalog {
namespace {

${body}constexpr Embedded kTable[] = {
${table}};

}  // namespace

const std::span<const Embedded> EMBEDDED{kTable};

}  // namespace i18n::catalog
")

# Rewrite only on change, so an unchanged catalogue recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
