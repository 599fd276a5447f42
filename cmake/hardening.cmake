# Hardening of every Linux target, as Debian hardens its release packages: position independent
# executables, a stack protector, fortified libc calls, stack clash protection, control-flow
# protection where the target has it (x86's CET, AArch64's branch protection), full RELRO with
# immediate binding, and format strings that cannot become an attack.
#
# On by default for every build that is not for Windows, so presets that inherit from "linux"
# (cross builds included) get it without asking; the memory-checking presets turn it off
# (TONESWEEP_HARDEN=OFF): they build for a checker, not for release.
#
# Usage: include(cmake/hardening.cmake) after project(), before the first target.

if(WIN32)
    return()  # the Windows program keeps ASLR and DEP through its own link options
endif()

option(TONESWEEP_HARDEN
    "Build with release hardening (PIE, stack protector, FORTIFY_SOURCE, full RELRO...)" ON)
if(NOT TONESWEEP_HARDEN)
    return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)
include(CMakePushCheckState)

check_pie_supported(OUTPUT_VARIABLE pie_error LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(FATAL_ERROR "TONESWEEP_HARDEN: the compiler cannot link PIE: ${pie_error}\n"
        "Configure with -DTONESWEEP_HARDEN=OFF to build without hardening.")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Every compiler that builds this project has these; a missing one is an error, not a silent gap.
# (-Werror=format-security is only taken together with -Wformat.)
cmake_push_check_state()
set(CMAKE_REQUIRED_FLAGS -Wformat)
foreach(flag -fstack-protector-strong -Wformat -Werror=format-security)
    string(MAKE_C_IDENTIFIER "TONESWEEP_CXX_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(NOT ${has_flag})
        message(FATAL_ERROR "TONESWEEP_HARDEN: ${CMAKE_CXX_COMPILER} does not take ${flag}.\n"
            "Configure with -DTONESWEEP_HARDEN=OFF to build without hardening.")
    endif()
    add_compile_options(${flag})
endforeach()
cmake_pop_check_state()

# The compiler's switches are recorded in each object (section .GCC.command.line, kept through
# stripping; preprocessor options such as -I and -D are not recorded): the release checks read
# from it that every part of a program was built with the stack protector and stack clash
# protection, also where no function of it needed a guard or a probe that would show them.
check_cxx_compiler_flag(-frecord-gcc-switches TONESWEEP_CXX_HAS_RECORD_SWITCHES)
if(TONESWEEP_CXX_HAS_RECORD_SWITCHES)
    add_compile_options(-frecord-gcc-switches)
endif()

# These depend on the target: -fcf-protection is x86's CET, and stack clash protection exists
# for some processors only. Where the compiler refuses one, the build goes on without it.
foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "TONESWEEP_CXX_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
        add_compile_options(${flag})
    else()
        message(STATUS "TONESWEEP_HARDEN: ${flag} is not available for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
endforeach()

# AArch64's branch protection (return addresses signed, branch targets marked), as Debian's arm64
# build flags have it from Debian 13 on. Only AArch64 has it by this name; there a compiler
# without it is an error, not a silent gap. The program carries the ELF mark of it only where
# every object linked in has it, the C library's start files included (Debian 13's do, 12's not).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    check_cxx_compiler_flag(-mbranch-protection=standard TONESWEEP_CXX_HAS_BRANCH_PROTECTION)
    if(NOT TONESWEEP_CXX_HAS_BRANCH_PROTECTION)
        message(FATAL_ERROR "TONESWEEP_HARDEN: ${CMAKE_CXX_COMPILER} does not take "
            "-mbranch-protection=standard.\n"
            "Configure with -DTONESWEEP_HARDEN=OFF to build without hardening.")
    endif()
    add_compile_options(-mbranch-protection=standard)
endif()

# Fortified calls need optimisation (glibc warns without it), so only the optimised builds get
# them. Undefined first, so that a compiler that defines its own level warns of no redefinition.
set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options($<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=2>)
unset(optimised)

check_linker_flag(CXX "LINKER:-z,relro,-z,now" TONESWEEP_LINKER_HAS_RELRO_NOW)
if(NOT TONESWEEP_LINKER_HAS_RELRO_NOW)
    message(FATAL_ERROR "TONESWEEP_HARDEN: the linker does not take -z relro -z now.\n"
        "Configure with -DTONESWEEP_HARDEN=OFF to build without hardening.")
endif()
add_link_options(LINKER:-z,relro,-z,now)
