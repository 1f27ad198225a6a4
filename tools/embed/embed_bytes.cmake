# cmake -DIN=FILE -DOUT=FILE.cpp -DNAMESPACE=NS -DFUNCTION=NAME -P embed_bytes.cmake
# Writes a C++ source whose function NS::NAME() returns IN's bytes as a std::string_view: a
# build step's output, so no generated data sits among the hand-written sources.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(name ${IN} NAME)
file(WRITE ${OUT}.tmp "// Made by the build from ${name}.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n"
  "std::string_view ${FUNCTION}()\n{\n    static const unsigned char data[] = {${bytes}};\n"
  "    return {reinterpret_cast<const char*>(data), ${size}};\n}\n\n} // namespace ${NAMESPACE}\n")
file(RENAME ${OUT}.tmp ${OUT})
