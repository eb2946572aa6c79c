# The services' systemd units as the README installs them: each program's component brings its
# unit to lib/systemd/system of the prefix, running the program installed beside it; and where
# systemd-analyze is at hand, systemd finds nothing wrong with the units. Run with cmake -P:
#   -DBUILD_DIR=<build> -DPREFIX=<scratch prefix>
file(REMOVE_RECURSE "${PREFIX}")
set(failures "")
foreach(program harrowlin-relay harrowlin-account)
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component ${program}
                            --prefix "${PREFIX}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "installing ${program} failed (${result}):\n${output}")
    endif()
    set(unit "${PREFIX}/lib/systemd/system/${program}.service")
    if(NOT EXISTS "${unit}")
        string(APPEND failures "${program}.service is not installed\n")
        continue()
    endif()
    file(READ "${unit}" text)
    if(NOT text MATCHES "\nExecStart=${PREFIX}/bin/${program} ")
        string(APPEND failures "${program}.service does not run ${PREFIX}/bin/${program}\n")
    endif()
    find_program(SYSTEMD_ANALYZE systemd-analyze)
    if(SYSTEMD_ANALYZE)
        execute_process(COMMAND "${SYSTEMD_ANALYZE}" verify --man=no "${unit}"
                        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
        if(NOT result EQUAL 0 OR NOT output STREQUAL "")
            string(APPEND failures "systemd-analyze verify ${program}.service:\n${output}\n")
        endif()
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
