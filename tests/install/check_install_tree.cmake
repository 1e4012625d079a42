# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DPREFIX=... -P check_install_tree.cmake
# Installs the build into an empty PREFIX and fails unless exactly the expected files land there,
# the documents a host's developer needs as they are in the sources, and every relative link of
# the installed READMEs leads to an installed file.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(doc share/doc/kavren-sysaudio)
set(expected
  bin/kavren-sysaudio
  ${doc}/README.md
  ${doc}/changelog.gz
  ${doc}/copyright
  ${doc}/docs/events.d.ts
  ${doc}/docs/events.schema.json
  ${doc}/examples/node-host/README.md
  ${doc}/examples/node-host/host.js
  share/man/man1/kavren-sysaudio.1.gz)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " got "${installed}")
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "installed:\n  ${got}\nexpected:\n  ${want}")
endif()
foreach(pair "README.md;packaging/README.md" "docs/events.d.ts;docs/events.d.ts"
             "docs/events.schema.json;docs/events.schema.json"
             "examples/node-host/README.md;examples/node-host/README.md"
             "examples/node-host/host.js;examples/node-host/host.js")
  list(GET pair 0 installedFile)
  list(GET pair 1 sourceFile)
  file(READ ${PREFIX}/${doc}/${installedFile} got)
  file(READ ${SOURCE_DIR}/${sourceFile} want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${doc}/${installedFile} is not ${sourceFile}")
  endif()
endforeach()
# Links as Markdown writes them, [text](target); addresses and anchors lead nowhere on disk.
foreach(readme ${doc}/README.md ${doc}/examples/node-host/README.md)
  file(READ ${PREFIX}/${readme} text)
  get_filename_component(base ${PREFIX}/${readme} DIRECTORY)
  # A bracket would end a CMake list element, so "](" becomes a mark of its own first.
  string(REPLACE "[" "" text "${text}")
  string(REPLACE "](" "\n=>" text "${text}")
  string(REPLACE "]" "" text "${text}")
  string(REGEX MATCHALL "\n=>[^)]+" links "${text}")
  set(count 0)
  foreach(link ${links})
    math(EXPR count "${count} + 1")
    string(REGEX REPLACE "^\n=>([^#]*).*$" "\\1" target "${link}")
    if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
      continue()
    endif()
    if(NOT EXISTS ${base}/${target})
      message(FATAL_ERROR "${readme} links to ${target}, which is not installed")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "no links found in ${readme}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/kavren-sysaudio --version
                OUTPUT_VARIABLE version RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT version STREQUAL "kavren-sysaudio ${VERSION}\n")
  message(FATAL_ERROR "the installed program says '${version}' (status ${result})")
endif()
file(REMOVE_RECURSE ${PREFIX})
