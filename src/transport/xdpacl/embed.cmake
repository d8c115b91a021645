# Writes the bytes of IN as a C array into OUT (cmake -DIN=... -DOUT=... -P embed.cmake).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexLen)
math(EXPR size "${hexLen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from xdp_acl.o at build time.\nextern \"C\" {\nextern const unsigned char kavren_xdp_acl_object[];\nextern const unsigned long kavren_xdp_acl_object_size;\nalignas(8) const unsigned char kavren_xdp_acl_object[] = {\n${bytes}\n};\nconst unsigned long kavren_xdp_acl_object_size = ${size};\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
