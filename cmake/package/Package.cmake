# The Debian package: `cmake --build build --target package` makes quillmark_<version>_amd64.deb.
#   /usr/lib/quillmark/     the program, and the client library it was built with when the
#                           build ships one (build/bin/libsybdb.so.5); quillmark.installed
#                           tells the program that no release lies there
#   /usr/bin/quillmark      a link to it: the window and the command line
#   /usr/share/...          menu entry, icon, manual page, README, copyright, changelog
set(QUILLMARK_MAINTAINER "Quillmark developers <developers@quillmark.invalid>")
set(QUILLMARK_PACKAGE_DIR lib/quillmark)
set(package_src ${PROJECT_SOURCE_DIR}/packaging)
set(package_out ${CMAKE_BINARY_DIR}/package-files)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS quillmark RUNTIME DESTINATION ${QUILLMARK_PACKAGE_DIR})
install(FILES ${package_src}/quillmark.installed DESTINATION ${QUILLMARK_PACKAGE_DIR})
# The library file itself under the name the program loads, whatever links lead to it.
install(CODE "
    set(lib \"${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libsybdb.so.5\")
    if(EXISTS \"\${lib}\")
        file(REAL_PATH \"\${lib}\" real)
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QUILLMARK_PACKAGE_DIR}\"
             TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
             FILES \"\${real}\" RENAME libsybdb.so.5)
        # Installed as a file, not a target, so CPack's stripping does not reach it.
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
                                --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUILLMARK_PACKAGE_DIR}/libsybdb.so.5\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${QUILLMARK_PACKAGE_DIR}/quillmark
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quillmark\" SYMBOLIC)
")
install(FILES ${package_src}/quillmark.desktop DESTINATION share/applications)
install(FILES ${package_src}/quillmark.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${package_src}/copyright DESTINATION share/doc/quillmark)

# The changelog and the README, compressed as Debian's policy asks; the manual page from --help.
# (SOURCE_DATE_EPOCH, when set, fixes the date.)
string(TIMESTAMP QUILLMARK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${package_src}/changelog.in ${package_out}/changelog @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
find_program(HELP2MAN_PROGRAM help2man)
add_custom_command(OUTPUT ${package_out}/changelog.gz ${package_out}/README.md.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${package_out}/changelog
    COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_SOURCE_DIR}/README.md > ${package_out}/README.md.gz
    DEPENDS ${package_out}/changelog ${PROJECT_SOURCE_DIR}/README.md VERBATIM)
set(package_docs ${package_out}/changelog.gz ${package_out}/README.md.gz)
install(FILES ${package_docs} DESTINATION share/doc/quillmark)
if(HELP2MAN_PROGRAM)
    # help2man reads --help through a stand-in named as the program (the manual's title).
    file(WRITE ${package_out}/man/quillmark
         "#!/bin/sh\nexec sh '${package_src}/help-for-manual.sh' \"$@\"\n")
    file(CHMOD ${package_out}/man/quillmark PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_custom_command(OUTPUT ${package_out}/quillmark.1.gz
        COMMAND ${CMAKE_COMMAND} -E env QUILLMARK_PROGRAM=$<TARGET_FILE:quillmark>
                ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr
                --version-string=${PROJECT_VERSION} --include=${package_src}/quillmark.h2m
                --output=${package_out}/quillmark.1 ${package_out}/man/quillmark
        COMMAND ${GZIP_PROGRAM} -9nf ${package_out}/quillmark.1
        DEPENDS quillmark ${package_src}/quillmark.h2m ${package_src}/help-for-manual.sh
        VERBATIM)
    list(APPEND package_docs ${package_out}/quillmark.1.gz)
    install(FILES ${package_out}/quillmark.1.gz DESTINATION share/man/man1)
else()
    message(STATUS "help2man not found: the package is made without its manual page")
endif()
add_custom_target(package_files ALL DEPENDS ${package_docs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmark developers")
set(CPACK_PACKAGE_CONTACT ${QUILLMARK_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUILLMARK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "brings a SQL Server database up to a release level")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmark runs the SQL patch scripts of a release folder on the dbVantorel\n"
    "database, batch by batch over FreeTDS's DB-Library, records which scripts\n"
    "and which release were applied, and keeps a log of every run. It has a\n"
    "window and a command line for unattended runs.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Qt's Portuguese texts for the dialogs' buttons; the client library, loaded at run time so that
# dpkg-shlibdeps cannot see it, comes from the system unless the package ships its own (decided
# when the package is made, in PackageTime.cmake).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(QUILLMARK_SHIPPED_LIBRARY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libsybdb.so.5)
configure_file(${CMAKE_CURRENT_LIST_DIR}/PackageTime.cmake.in ${package_out}/PackageTime.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${package_out}/PackageTime.cmake)
include(CPack)
