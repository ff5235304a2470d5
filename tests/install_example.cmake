# Installs the build into PREFIX (emptied first) and compiles SOURCE there
# with the C compiler alone against PREFIX/INCLUDEDIR and the installed
# libotanote.a, as a user of the installed library would.
foreach(var BUILD_DIR PREFIX INCLUDEDIR LIBDIR CC SOURCE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install_example.cmake: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()

set(header "${PREFIX}/${INCLUDEDIR}/otanote/otanote.h")
set(archive "${PREFIX}/${LIBDIR}/libotanote.a")
foreach(f "${header}" "${archive}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(cmd "${CC}" -std=c11 -Wall -Wextra -Werror -pedantic ${flags}
        -I "${PREFIX}/${INCLUDEDIR}" -o "${PREFIX}/ab_update" "${SOURCE}" "${archive}")
message(STATUS "${cmd}")
execute_process(COMMAND ${cmd} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example does not build against the installed library (${rc})")
endif()
message(STATUS "built ${PREFIX}/ab_update")
