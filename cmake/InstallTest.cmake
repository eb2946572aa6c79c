# Installs the build at BUILD_DIR as the README says (cmake --install --strip) into PREFIX and
# checks that each of PROGRAMS (separated by commas) is in PREFIX/bin without symbols or debug
# information. Run with cmake -P; fails with a message naming what is wrong.

string(REPLACE "," ";" programs "${PROGRAMS}")
if(NOT programs)
    message(FATAL_ERROR "no programs to check")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --strip --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

set(failures "")
foreach(program IN LISTS programs)
    set(path "${PREFIX}/bin/${program}")
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
        string(APPEND failures "${program} is not installed in bin/\n")
        continue()
    endif()
    execute_process(COMMAND "${READELF}" --section-headers --wide "${path}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE sections ERROR_VARIABLE sections)
    if(NOT result EQUAL 0)
        string(APPEND failures "${program}: readelf failed: ${sections}\n")
    elseif(sections MATCHES "\\.symtab|\\.debug_")
        string(APPEND failures "${program} is installed with its symbols\n")
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
