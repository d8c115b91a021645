# Writes the bytes of IN as a C array into OUT (cmake -DIN=... -DOUT=... -P embed.cmake), sixteen to a line.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexLen)
math(EXPR size "${hexLen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
string(CONCAT text
  "// Generated from xdp_acl.o at build time.\n"
  "extern \"C\" {\n"
  "extern const unsigned char kavren_xdp_acl_object[];\n"
  "extern const unsigned long kavren_xdp_acl_object_size;\n"
  "alignas(8) const unsigned char kavren_xdp_acl_object[] = {\n${bytes}\n};\n"
  "const unsigned long kavren_xdp_acl_object_size = ${size};\n"
  "}\n")
# Written beside and renamed, so an interrupted build never leaves half a file that looks current.
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
