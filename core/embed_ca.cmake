# Writes the PEM bundle INPUT into OUTPUT as a C++ byte array.
file(READ ${INPUT} ZARVO_PEM HEX)
string(LENGTH "${ZARVO_PEM}" hex_len)
math(EXPR byte_len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ZARVO_BYTES "${ZARVO_PEM}")
file(WRITE ${OUTPUT} "#include <cstddef>\nnamespace zarvo_core::http_detail {\nextern const unsigned char ca_bundle_pem[] = {${ZARVO_BYTES}0x00};\nextern const std::size_t ca_bundle_pem_size = ${byte_len};\n}\n")
