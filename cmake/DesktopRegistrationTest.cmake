# The tray application's desktop registration as the README gives it: its component installed,
# then the README's xdg-mime command run as written (with the test's prefix for /usr/local), in a
# home of the test's own with no desktop; afterwards every scheme that the entry lists opens the
# application. Run with cmake -P: -DBUILD_DIR=<build> -DPREFIX=<scratch> -DREADME=<README.md>
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component harrowlin-agent-app
                        --prefix "${PREFIX}/usr"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "installing harrowlin-agent-app failed (${result}):\n${output}")
endif()
set(entry "${PREFIX}/usr/share/applications/harrowlin-agent-app.desktop")
if(NOT EXISTS "${entry}")
    message(FATAL_ERROR "the desktop entry is not installed in share/applications")
endif()

file(READ "${README}" readme)
if(NOT readme MATCHES "\n    (xdg-mime default harrowlin-agent-app\\.desktop [^\n]*)")
    message(FATAL_ERROR "the README gives no xdg-mime command for the entry")
endif()
set(command "${CMAKE_MATCH_1}")
string(REPLACE "/usr/local/" "${PREFIX}/usr/" command "${command}")

file(MAKE_DIRECTORY "${PREFIX}/home")
set(session ${CMAKE_COMMAND} -E env --unset=XDG_CURRENT_DESKTOP --unset=DESKTOP_SESSION
            --unset=KDE_FULL_SESSION --unset=GNOME_DESKTOP_SESSION_ID --unset=XDG_CONFIG_HOME
            --unset=XDG_DATA_HOME --unset=XDG_CONFIG_DIRS "HOME=${PREFIX}/home"
            "XDG_DATA_DIRS=${PREFIX}/usr/share")
execute_process(COMMAND ${session} sh -c "${command}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the README's command failed (${result}): ${command}\n${output}")
endif()

file(STRINGS "${entry}" mimeLine REGEX "^MimeType=")
string(REGEX REPLACE "^MimeType=" "" types "${mimeLine}")
string(REGEX REPLACE ";$" "" types "${types}")
set(failures "")
foreach(type IN LISTS types)
    execute_process(COMMAND ${session} xdg-mime query default ${type}
                    RESULT_VARIABLE result OUTPUT_VARIABLE handler ERROR_VARIABLE handler)
    if(NOT handler STREQUAL "harrowlin-agent-app.desktop\n")
        string(APPEND failures "${type} opens \"${handler}\", not the application\n")
    endif()
endforeach()
if(NOT types MATCHES "x-scheme-handler/harrowlin")
    string(APPEND failures "the entry does not list the harrowlin scheme: ${mimeLine}\n")
endif()
file(REMOVE_RECURSE "${PREFIX}")
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
