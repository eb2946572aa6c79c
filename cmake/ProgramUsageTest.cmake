# Every program answers --help and --version without a display, and refuses an option it does not
# know with one line that names it and points at --help. Run with cmake -P:
#   -DPROGRAMS=<path>,<path>... -DVERSION=<project version>
string(REPLACE "," ";" programs "${PROGRAMS}")
if(NOT programs)
    message(FATAL_ERROR "no programs to check")
endif()

set(failures "")
foreach(path IN LISTS programs)
    get_filename_component(name "${path}" NAME)
    set(run ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
            --unset=DBUS_SESSION_BUS_ADDRESS HOME=/dev/null/no-home "${path}")

    execute_process(COMMAND ${run} --help RESULT_VARIABLE status OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out MATCHES "^usage: ${name} ")
        string(APPEND failures "${name} --help: status ${status}\n${out}${err}\n")
    endif()

    execute_process(COMMAND ${run} --version RESULT_VARIABLE status OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}\n")
        string(APPEND failures "${name} --version: status ${status}\n${out}${err}\n")
    endif()

    execute_process(COMMAND ${run} --no-such-option RESULT_VARIABLE status OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    string(REGEX MATCHALL "\n" lines "${err}")
    list(LENGTH lines lineCount)
    if(NOT status EQUAL 2 OR NOT out STREQUAL "" OR NOT lineCount EQUAL 1
       OR NOT err MATCHES "^${name}: .*--no-such-option.*\\(try --help\\)\n$")
        string(APPEND failures "${name} --no-such-option: status ${status}\n${out}${err}\n")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
