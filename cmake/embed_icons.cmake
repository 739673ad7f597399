# Writes OUT, a C++ source holding the PNG files PNGS (a ;-list) as the window's icon images.
set(arrays "")
set(spans "")
set(i 0)
foreach(png ${PNGS})
  file(READ "${png}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char png${i}[] = {${bytes}};\n")
  string(APPEND spans "    std::span<const unsigned char>(png${i}),\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the rendered icons; do not edit.\n"
  "#include \"app/host/icons.hpp\"\n\n"
  "namespace wendaro {\nnamespace {\n${arrays}}  // namespace\n\n"
  "std::span<const std::span<const unsigned char>> window_icon_pngs() {\n"
  "    static constexpr std::span<const unsigned char> images[] = {\n${spans}    };\n"
  "    return images;\n}\n\n}  // namespace wendaro\n")
file(RENAME "${OUT}.tmp" "${OUT}")
