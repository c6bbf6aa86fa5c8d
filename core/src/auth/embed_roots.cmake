# cmake -DIN=<pem bundle> -DOUT=<source> -P embed_roots.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace core::auth {\n"
  "namespace { const char kRoots[] = {${bytes}0}; }\n"
  "std::string_view embedded_public_roots() { return {kRoots, ${size}}; }\n"
  "}  // namespace core::auth\n")
file(RENAME ${OUT}.tmp ${OUT})
