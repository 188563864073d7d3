# The FreeTDS client library the Linux build ships beside the program: the one
# scripts/build-freetds.sh built (FreeTDS 1.5 with GnuTLS, for strict encryption), copied into the
# output folder, where the program looks first. Without it the program uses the system's
# libsybdb5, and its header is the system's too.
set(_quillmark_cache "$ENV{QUILLMARK_CACHE}")
if(NOT _quillmark_cache)
    set(_quillmark_cache /var/cache/quillmark)
endif()
set(QUILLMARK_FREETDS_DIR "${_quillmark_cache}/freetds-linux" CACHE PATH
    "FreeTDS built by scripts/build-freetds.sh, shipped beside the program (empty: none)")

set(QUILLMARK_SHIPPED_FREETDS "")
if(NOT WIN32 AND QUILLMARK_FREETDS_DIR AND EXISTS "${QUILLMARK_FREETDS_DIR}/lib/libsybdb.so.5"
   AND EXISTS "${QUILLMARK_FREETDS_DIR}/include/sybdb.h")
    file(REAL_PATH "${QUILLMARK_FREETDS_DIR}" _freetds_dir)
    file(READ "${_freetds_dir}/.version" _freetds_version)
    string(STRIP "${_freetds_version}" _freetds_version)
    set(SYBDB_INCLUDE_DIR "${_freetds_dir}/include" CACHE PATH "sybdb.h's folder" FORCE)
    set(QUILLMARK_SHIPPED_FREETDS "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libsybdb.so.5")
    file(REAL_PATH "${_freetds_dir}/lib/libsybdb.so.5" _freetds_library)
    # The test programs that run the window or the session in their own process load it from
    # beside themselves too, as the program does.
    set(_tests_freetds "${CMAKE_BINARY_DIR}/tests/libsybdb.so.5")
    add_custom_command(OUTPUT "${QUILLMARK_SHIPPED_FREETDS}" "${_tests_freetds}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
        COMMAND ${CMAKE_COMMAND} -E copy "${_freetds_library}" "${QUILLMARK_SHIPPED_FREETDS}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/tests"
        COMMAND ${CMAKE_COMMAND} -E copy "${_freetds_library}" "${_tests_freetds}"
        DEPENDS "${_freetds_library}"
        COMMENT "Shipping FreeTDS ${_freetds_version} beside the program")
    add_custom_target(client_library ALL DEPENDS "${QUILLMARK_SHIPPED_FREETDS}" "${_tests_freetds}")
    message(STATUS "FreeTDS ${_freetds_version} from ${_freetds_dir}, shipped as bin/libsybdb.so.5")
elseif(NOT WIN32)
    message(STATUS "No FreeTDS built by scripts/build-freetds.sh in ${QUILLMARK_FREETDS_DIR}: "
                   "the program uses the system's libsybdb5 (no strict encryption)")
endif()
