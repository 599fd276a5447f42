# Installing and packaging the program, and nothing else: the tests and tools are never
# installed.
#
#   Linux:   bin/tonesweep, the manual page share/man/man1/tonesweep.1.gz, and in
#            share/doc/tonesweep the licence as a machine-readable Debian copyright file and the
#            changelog (docs/changelog, compressed), packed as a Debian package (cpack --preset
#            linux-deb) that depends on the ALSA library it links.
#   Windows: tonesweep.exe, README.md and LICENSE side by side, packed as a zip (cpack --preset
#            windows-zip).
#
# Every install rule belongs to the component "program", and CPack packs that component alone, so
# an install rule added elsewhere without it stays out of the packages. Package versions are the
# project's version.
#
# Usage: include(cmake/packaging.cmake) at the end of the top-level CMakeLists.txt.

include(GNUInstallDirs)

# docs/changelog is the release history the packages carry; its newest entry must be this very
# version, so that a package can never show a history that stops short of what it holds.
set(changelog ${PROJECT_SOURCE_DIR}/docs/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
string(REPLACE "\\;" ";" changelog_top "${changelog_top}")  # file(STRINGS) escapes ";"
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(${version_pattern}\\) ")
    message(FATAL_ERROR "The newest entry of docs/changelog is not for version "
        "${PROJECT_VERSION} of project() in CMakeLists.txt; it reads:\n  ${changelog_top}\n"
        "Add an entry for ${PROJECT_VERSION} at the top:\n"
        "  dch -c docs/changelog -v ${PROJECT_VERSION}")
endif()

set(TONESWEEP_PACKAGE_MAINTAINER "tonesweep developers <tonesweep@example.invalid>"
    CACHE STRING "Name and e-mail address of whoever builds the packages (Debian Maintainer field)")

if(WIN32)
    # One folder, the program and what to read about it.
    install(TARGETS tonesweep RUNTIME DESTINATION . COMPONENT program)
    install(FILES README.md LICENSE DESTINATION . COMPONENT program)
else()
    install(TARGETS tonesweep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    # The tone service's worker, where the service looks for it once installed.
    install(TARGETS tonebeep_worker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tonebeep
        COMPONENT program)

    # Manual pages are installed compressed (gzip -9n: the same bytes from every build).
    set(man_page ${PROJECT_SOURCE_DIR}/docs/tonesweep.1)
    set(man_page_gz ${PROJECT_BINARY_DIR}/man/tonesweep.1.gz)
    find_program(GZIP_PROGRAM gzip REQUIRED)
    add_custom_command(OUTPUT ${man_page_gz}
        COMMAND ${CMAKE_COMMAND} -E copy ${man_page} ${PROJECT_BINARY_DIR}/man/tonesweep.1
        COMMAND ${GZIP_PROGRAM} -9 -n -f ${PROJECT_BINARY_DIR}/man/tonesweep.1
        DEPENDS ${man_page}
        COMMENT "Compressing the manual page"
        VERBATIM)
    add_custom_target(tonesweep_man_page ALL DEPENDS ${man_page_gz})
    install(FILES ${man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

    # The licence as a Debian copyright file (machine-readable format 1.0), its text taken from
    # LICENSE. That format calls the MIT License "Expat", as the Debian project names it.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
    string(REGEX REPLACE "^.*\nCopyright \\(c\\) [^\n]*\n" "" license_text "${license_text}")
    string(STRIP "${license_text}" license_text)
    string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
    string(REPLACE "\n" "\n " license_text " ${license_text}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/doc/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@
Source: @PROJECT_HOMEPAGE_URL@
Comment: Expat is the name this format gives the MIT License.

Files: *
Copyright: @TONESWEEP_COPYRIGHT@
License: Expat
@license_text@
")
    # The changelog as Debian keeps one for a package that is its own upstream: changelog.gz,
    # compressed like the manual page.
    set(changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
    add_custom_command(OUTPUT ${changelog_gz}
        COMMAND ${CMAKE_COMMAND} -E copy ${changelog} ${PROJECT_BINARY_DIR}/doc/changelog
        COMMAND ${GZIP_PROGRAM} -9 -n -f ${PROJECT_BINARY_DIR}/doc/changelog
        DEPENDS ${changelog}
        COMMENT "Compressing the changelog"
        VERBATIM)
    add_custom_target(tonesweep_changelog ALL DEPENDS ${changelog_gz})
    install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

    # The manual page formats without a warning and has a NAME line that whatis can index.
    if(BUILD_TESTING)
        add_test(NAME package.man_page
            COMMAND ${PROJECT_SOURCE_DIR}/tests/package/man_page_test.sh ${man_page})
    endif()
endif()

set(CPACK_PACKAGE_NAME tonesweep)
set(CPACK_PACKAGE_VENDOR "tonesweep developers")
set(CPACK_PACKAGE_CONTACT "${TONESWEEP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play a rising sweep of 100 tones, 400 Hz to 895 Hz")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tonesweep plays 100 tones, from 400 Hz up to 895 Hz in steps of 5 Hz, each\n"
    "500 ms long and followed by a 20 ms pause, then exits with status 0. It\n"
    "takes no options and reads and writes nothing. Tones play on ALSA's default\n"
    "output, so PipeWire and PulseAudio serve it too; a tone that cannot play is\n"
    "skipped silently.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Only the program's component, from this build.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/")

if(WIN32)
    set(CPACK_GENERATOR ZIP)  # the program is linked stripped already: packed as built
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_STRIP_FILES ON)  # the build keeps debug information; the package does not
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tonesweep_<version>_<architecture>.deb
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TONESWEEP_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION sound)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends is worked out from the libraries the program links (dpkg-shlibdeps, in dpkg-dev).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
