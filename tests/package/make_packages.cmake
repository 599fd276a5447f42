# Makes this build's packages afresh: cmake -DPACKAGES=DIR -DCPACK=cpack -DCONFIG=CPackConfig.cmake
#   -P make_packages.cmake. DIR is emptied first, so that only what this build packs is checked.
file(REMOVE_RECURSE ${PACKAGES})
execute_process(COMMAND ${CPACK} --config ${CONFIG} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
