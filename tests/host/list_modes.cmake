# Keeps the modes `PROGRAM --list` prints in OUTPUT, from which CTest registers service_host's
# tests (tests/CMakeLists.txt). Run after each build of the program.
#
# Usage: cmake -D PROGRAM=RUNNABLE -D OUTPUT=FILE -P list_modes.cmake
execute_process(COMMAND ${PROGRAM} --list OUTPUT_VARIABLE modes COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${OUTPUT} "${modes}")
