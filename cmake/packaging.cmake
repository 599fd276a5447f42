# Installing and packaging the program, the command and the library, and nothing else: the tests
# and tools are never installed.
#
#   Linux:   three Debian packages (cpack --preset linux-deb), one per install component:
#            tonesweep         (component program): bin/tonesweep, bin/tonebeep, their manual
#                              pages and tonebeep's bash completion; depends on the library's
#                              package
#            libtonebeep1      (component library): lib/<multiarch>/libtonebeep.so.1 and the
#                              service's worker in libexec/tonebeep, with shlibs and ldconfig
#                              triggers, and the udev rule that lets the seat's user write to
#                              the PC speaker (lib/udev/rules.d)
#            libtonebeep-dev   (component development): the headers in include/tonebeep, the
#                              .so link, tonebeep.pc and the CMake package config
#            python3-tonebeep  (component python): the Python package tonebeep over the library,
#                              Architecture all, so made by this machine's build alone; its
#                              modules byte-compiled at install (py3compile) and cleaned at
#                              removal (py3clean), as Debian's Python packages are
#            Each carries the licence as a machine-readable Debian copyright file and the
#            changelog (docs/changelog, compressed) in share/doc/<package>.
#   Windows: tonesweep.exe, README.md and LICENSE side by side, packed as a zip (cpack --preset
#            windows-zip), from the component program.
#
# CPack packs these components alone, so an install rule added elsewhere without one stays out of
# the packages. Package versions are the project's version.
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
    install(TARGETS tonesweep tonebeep_command
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    # The command's bash completion, where bash-completion loads it on first use.
    install(FILES ${PROJECT_SOURCE_DIR}/tonebeep/tonebeep.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME tonebeep
        COMPONENT program)

    # The library, its headers and what finds it: pkg-config and CMake, both relocatable (they
    # find the prefix from where they are installed).
    install(TARGETS tonebeep EXPORT tonebeepTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    # The tone service's worker, where the service looks for it once installed.
    install(TARGETS tonebeep_worker
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tonebeep COMPONENT library)
    # The seat's user may play on the PC speaker (udev reads its rules from /usr/lib/udev).
    install(FILES ${PROJECT_SOURCE_DIR}/libtonebeep/70-tonebeep-pc-speaker.rules
        DESTINATION lib/udev/rules.d COMPONENT library)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/libtonebeep/include/tonebeep
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
    set(cmake_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tonebeep)
    install(EXPORT tonebeepTargets NAMESPACE tonebeep:: DESTINATION ${cmake_config_dir}
        COMPONENT development)
    include(CMakePackageConfigHelpers)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/cmake/tonebeepConfig.cmake @ONLY CONTENT
"# find_package(tonebeep): the imported target tonebeep::tonebeep (libtonebeep and its headers).
include(\"\${CMAKE_CURRENT_LIST_DIR}/tonebeepTargets.cmake\")
")
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/tonebeepConfigVersion.cmake
        VERSION ${TONEBEEP_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/cmake/tonebeepConfig.cmake
        ${PROJECT_BINARY_DIR}/cmake/tonebeepConfigVersion.cmake
        DESTINATION ${cmake_config_dir} COMPONENT development)
    set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    file(RELATIVE_PATH pkgconfig_to_prefix /${pkgconfig_dir} /)
    string(REGEX REPLACE "/$" "" pkgconfig_to_prefix "${pkgconfig_to_prefix}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/tonebeep.pc @ONLY CONTENT
"prefix=\${pcfiledir}/@pkgconfig_to_prefix@
libdir=\${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=\${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: tonebeep
Description: Sine tones on ALSA's default output that keep their place in time
URL: @PROJECT_HOMEPAGE_URL@
Version: @TONEBEEP_VERSION@
Cflags: -I\${includedir}
Libs: -L\${libdir} -ltonebeep
")
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/tonebeep.pc DESTINATION ${pkgconfig_dir}
        COMPONENT development)

    # The Python package: pure Python, the same for every architecture, where Debian's python3
    # finds modules of any version. Its metadata for pip carries the project's version.
    set(pip_project ${PROJECT_SOURCE_DIR}/python/pyproject.toml)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pip_project})
    file(STRINGS ${pip_project} pip_version REGEX "^version = ")
    if(NOT pip_version STREQUAL "version = \"${PROJECT_VERSION}\"")
        message(FATAL_ERROR "python/pyproject.toml has '${pip_version}': the project is "
            "${PROJECT_VERSION}")
    endif()
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tonebeep
        DESTINATION lib/python3/dist-packages COMPONENT python
        FILES_MATCHING PATTERN "*.py" PATTERN __pycache__ EXCLUDE)

    # Manual pages are installed compressed (gzip -9n: the same bytes from every build).
    find_program(GZIP_PROGRAM gzip REQUIRED)
    foreach(page tonesweep tonebeep)
        set(man_page ${PROJECT_SOURCE_DIR}/docs/${page}.1)
        set(man_page_gz ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
        add_custom_command(OUTPUT ${man_page_gz}
            COMMAND ${CMAKE_COMMAND} -E copy ${man_page} ${PROJECT_BINARY_DIR}/man/${page}.1
            COMMAND ${GZIP_PROGRAM} -9 -n -f ${PROJECT_BINARY_DIR}/man/${page}.1
            DEPENDS ${man_page}
            COMMENT "Compressing the manual page of ${page}"
            VERBATIM)
        add_custom_target(${page}_man_page ALL DEPENDS ${man_page_gz})
        install(FILES ${man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
    endforeach()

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
    set(doc_components program library development python)
    set(doc_packages tonesweep libtonebeep${TONEBEEP_SOVERSION} libtonebeep-dev python3-tonebeep)
    foreach(component package IN ZIP_LISTS doc_components doc_packages)
        install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${changelog_gz}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    endforeach()
endif()

set(CPACK_PACKAGE_NAME tonesweep)
set(CPACK_PACKAGE_VENDOR "tonesweep developers")
set(CPACK_PACKAGE_CONTACT "${TONESWEEP_PACKAGE_MAINTAINER}")
if(WIN32)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play a rising sweep of 100 tones, 400 Hz to 895 Hz")
else()
    # Each Debian package's synopsis is the first line of its own description below. CPack puts
    # any summary but the one it makes up for none (this one) before that line, in every package.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
endif()
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tonesweep plays 100 tones, from 400 Hz up to 895 Hz in steps of 5 Hz, each\n"
    "500 ms long and followed by a 20 ms pause, then exits with status 0. It\n"
    "takes no options and reads and writes nothing. Tones play on ALSA's default\n"
    "output, so PipeWire and PulseAudio serve it too; a tone that cannot play is\n"
    "skipped silently.")
if(NOT WIN32)
    string(CONCAT CPACK_DEBIAN_PROGRAM_DESCRIPTION
        "play a rising sweep of tones, and tones for shell scripts\n"
        "tonesweep plays 100 tones, from 400 Hz up to 895 Hz in steps of 5 Hz, each\n"
        "500 ms long and followed by a 20 ms pause, then exits with status 0. It\n"
        "takes no options and reads and writes nothing; a tone that cannot play is\n"
        "skipped silently.\n"
        ".\n"
        "tonebeep plays tones from the command line: frequency, length, repeats and\n"
        "delays, and sequences of tones, in the options scripts written for the\n"
        "PC-speaker utility use, but through the sound card, as sine tones that keep\n"
        "their intervals exactly. Bad input is reported, with no sound at all.\n"
        ".\n"
        "Tones play on ALSA's default output, so PipeWire and PulseAudio serve them.")
endif()
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
    # Only the program's component, from this build.
    set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/")
    set(CPACK_GENERATOR ZIP)  # the program is linked stripped already: packed as built
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_COMPONENTS_ALL program library development)
    # The Python package is for every architecture: the machine's own build makes it, once.
    if(NOT CMAKE_CROSSCOMPILING)
        list(APPEND CPACK_COMPONENTS_ALL python)
    endif()
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_STRIP_FILES ON)  # the build keeps debug information; the packages do not
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<architecture>.deb
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TONESWEEP_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends is worked out from the libraries each package's programs link (dpkg-shlibdeps, in
    # dpkg-dev); the library's own package is found in this build.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

    set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tonesweep)
    set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION sound)
    # dpkg-shlibdeps finds the library in this build, but not yet its package's shlibs.
    set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS
        "libtonebeep${TONEBEEP_SOVERSION} (>= ${TONEBEEP_VERSION})")

    # The library's package, named for its soname; other packages built against it depend on
    # the version they were built with or later (shlibs), and ldconfig runs when it is installed
    # or removed (triggers).
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libtonebeep${TONEBEEP_SOVERSION})
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
    # The worker's libsndfile comes from shlibs; the desktop's usual sounds for the calls that
    # play a theme's sound are recommended, as the call works (and says so) without them.
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_RECOMMENDS sound-theme-freedesktop)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the library's package has one
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    # CPack would call ldconfig from postinst and postrm; Debian runs it from a trigger, and the
    # scripts given here take the place of CPack's.
    set(deb_control ${PROJECT_SOURCE_DIR}/cmake/deb)
    foreach(script triggers postinst postrm)
        configure_file(${deb_control}/libtonebeep.${script} ${PROJECT_BINARY_DIR}/deb/${script}
            COPYONLY)
        list(APPEND CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/${script})
    endforeach()
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # What is left of those scripts is empty on purpose, and said so to lintian.
    install(FILES ${deb_control}/libtonebeep${TONEBEEP_SOVERSION}.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME libtonebeep${TONEBEEP_SOVERSION} COMPONENT library)
    string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
        "sine tones on ALSA's default output that keep their place in time\n"
        "libtonebeep plays a tone and makes a pause, with the shapes and guarantees\n"
        "of the Windows calls Beep and Sleep: tones are placed by counting the\n"
        "device's frames, so a sequence sounds exactly as far apart as it is called,\n"
        "and a failing sound stack never blocks the program for long. Tones play on\n"
        "ALSA's default output, so PipeWire and PulseAudio serve them too. It plays\n"
        "sound files (WAV, FLAC, Ogg Vorbis) and the desktop sound theme's sounds\n"
        "as well.\n"
        ".\n"
        "This package holds the shared library.")

    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtonebeep-dev)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
        "libtonebeep${TONEBEEP_SOVERSION} (= ${PROJECT_VERSION})")
    string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
        "sine tones on ALSA's default output - development files\n"
        "libtonebeep plays a tone and makes a pause, with the shapes and guarantees\n"
        "of the Windows calls Beep and Sleep, for C, C++ and any language with a C\n"
        "foreign function interface.\n"
        ".\n"
        "This package holds the C header, a second header that gives ported Windows\n"
        "code Beep and Sleep by those names, and what pkg-config and CMake's\n"
        "find_package need to build against the library.")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tonebeep)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
    # The calls of TONEBEEP_1.5 (the sounds) are the newest it uses.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "libtonebeep${TONEBEEP_SOVERSION} (>= 1.5.0), python3:any")
    foreach(script postinst prerm)
        configure_file(${deb_control}/python3-tonebeep.${script}
            ${PROJECT_BINARY_DIR}/deb/python/${script} COPYONLY)
        list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
            ${PROJECT_BINARY_DIR}/deb/python/${script})
    endforeach()
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
        "sine tones on the sound card from Python, and winsound.Beep\n"
        "The Python package tonebeep plays tones through libtonebeep: tone(frequency,\n"
        "duration) and pause(ms), placed by counting the device's frames, so a\n"
        "sequence sounds exactly as far apart as it is called, with an exception that\n"
        "carries the library's reason when a tone cannot play.\n"
        ".\n"
        "tonebeep.winsound gives code written for Windows' winsound its Beep and\n"
        "MessageBeep, with winsound's argument checks and exceptions.")
endif()

include(CPack)

# The packages checked, as tests of their own (label package).
if(BUILD_TESTING)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/package ${PROJECT_BINARY_DIR}/tests/package)
endif()
