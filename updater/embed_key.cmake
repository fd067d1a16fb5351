# Turns a PEM file into a C++ source that carries its bytes: cmake -DPEM=... -DOUT=... -P embed_key.cmake
if(NOT EXISTS "${PEM}")
  message(FATAL_ERROR "update public key not found: ${PEM}")
endif()
file(READ "${PEM}" pem_text)
if(NOT pem_text MATCHES "^-----BEGIN PUBLIC KEY-----")
  message(FATAL_ERROR "not a PEM public key: ${PEM}")
endif()
file(READ "${PEM}" pem_hex HEX)
string(LENGTH "${pem_hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${pem_hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${PEM}; do not edit.\n"
  "#include \"embedded_key.h\"\n"
  "namespace zorvan::updater {\n"
  "const char EMBEDDED_UPDATE_PUBLIC_KEY[] = {${bytes} 0};\n"
  "const std::size_t EMBEDDED_UPDATE_PUBLIC_KEY_SIZE = ${byte_count};\n"
  "}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
