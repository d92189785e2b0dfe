# The LZMA SDK from Debian's lzma-dev, which ships its C sources beside its headers.
find_path(LZMA_SDK_DIR NAMES LzmaDec.c LzmaDec.h
    PATHS /usr/include/lzma NO_DEFAULT_PATH
    DOC "Folder with the LZMA SDK sources (Debian package lzma-dev)")
if(NOT LZMA_SDK_DIR)
    message(FATAL_ERROR "LZMA SDK sources not found: install the Debian package lzma-dev")
endif()

# The decoder, linked into the launcher. Always optimised: it is the hot path of every install.
add_library(lzmasdk_dec STATIC ${LZMA_SDK_DIR}/LzmaDec.c)
target_include_directories(lzmasdk_dec SYSTEM INTERFACE ${LZMA_SDK_DIR}/..)
target_compile_options(lzmasdk_dec PRIVATE -O3 -w)
set_target_properties(lzmasdk_dec PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The encoder, for test fixtures and the publisher only; single-threaded build of the SDK.
add_library(lzmasdk_enc STATIC ${LZMA_SDK_DIR}/LzmaEnc.c ${LZMA_SDK_DIR}/LzFind.c)
target_include_directories(lzmasdk_enc SYSTEM INTERFACE ${LZMA_SDK_DIR}/..)
target_compile_definitions(lzmasdk_enc PUBLIC _7ZIP_ST)
target_compile_options(lzmasdk_enc PRIVATE -O2 -w)
