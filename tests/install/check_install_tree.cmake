# cmake -DBUILD_DIR=... -DPREFIX=... -P check_install_tree.cmake
# Installs the build into an empty PREFIX and fails unless exactly the expected files land there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected
  bin/kavren-sysaudio
  share/doc/kavren-sysaudio/README.md
  share/doc/kavren-sysaudio/changelog.gz
  share/doc/kavren-sysaudio/copyright
  share/doc/kavren-sysaudio/events.schema.json
  share/man/man1/kavren-sysaudio.1.gz)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " got "${installed}")
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "installed:\n  ${got}\nexpected:\n  ${want}")
endif()
execute_process(COMMAND ${PREFIX}/bin/kavren-sysaudio --version
                OUTPUT_VARIABLE version RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT version STREQUAL "kavren-sysaudio ${VERSION}\n")
  message(FATAL_ERROR "the installed program says '${version}' (status ${result})")
endif()
file(REMOVE_RECURSE ${PREFIX})
