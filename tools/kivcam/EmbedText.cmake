# Turns a text file into a C++ header that holds its bytes as a character array.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<header> -DSYMBOL=<name> -P EmbedText.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
# Break the array into lines of 16 bytes so that the header stays readable in a diff tool.
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${source_name} at build time; do not edit.
#pragma once

#include <cstddef>

inline constexpr char ${SYMBOL}[] = {
    ${bytes}'\\0'};
inline constexpr std::size_t ${SYMBOL}Size = ${byte_count};
inline constexpr const char* ${SYMBOL}Name = \"${source_name}\";
")
# Only touch the header when its content changed, so that dependants are not rebuilt needlessly.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
