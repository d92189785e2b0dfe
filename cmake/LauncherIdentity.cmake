# The generated translation unit that gives one launcher executable its version and trusted
# publication keys (launcher/buildidentity.h).
#
# zephyn_write_launcher_identity(<out.cpp> <version> <keys>): writes it now; <keys> is a list of
# base64 Ed25519 public keys (raw 32 bytes each), possibly empty.
#
# As a script, for keys that exist only at build time (the tests' own):
#   cmake -DOUT=<out.cpp> -DVERSION=<version> -DKEY_FILES=<a.pub;b.pub> -P LauncherIdentity.cmake

function(zephyn_write_launcher_identity out version keys)
    foreach(key IN LISTS keys)
        string(LENGTH "${key}" length)
        if(NOT key MATCHES "^[A-Za-z0-9+/]+=$" OR NOT length EQUAL 44)
            message(FATAL_ERROR "ZEPHYN_TRUSTED_KEYS: \"${key}\" is no Ed25519 public key (the 44 "
                                "characters of base64 that zephyn-publish keygen prints).")
        endif()
    endforeach()
    if(version MATCHES "[\"\\\\]")
        message(FATAL_ERROR "The launcher version must not contain quotes or backslashes.")
    endif()
    set(identity_version "${version}")
    set(identity_keys "${keys}")
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/buildidentity.cpp.in ${out} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    set(keys "")
    foreach(file IN LISTS KEY_FILES)
        file(READ "${file}" key)
        string(STRIP "${key}" key)
        list(APPEND keys "${key}")
    endforeach()
    zephyn_write_launcher_identity("${OUT}" "${VERSION}" "${keys}")
endif()
