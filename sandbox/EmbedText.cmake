# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P EmbedText.cmake
# Writes a source file whose function returns the input file's bytes, so the program carries the data with it.
file(READ "${INPUT}" CONTENT)
set(DELIMITER "vantrel_embed")
string(FIND "${CONTENT}" ")${DELIMITER}\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Made from ${INPUT} at build time.\n#include <string_view>\n\n"
  "std::string_view ${FUNCTION}() {\n  static constexpr std::string_view kText = R\"${DELIMITER}(${CONTENT})${DELIMITER}\";\n"
  "  return kText;\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
