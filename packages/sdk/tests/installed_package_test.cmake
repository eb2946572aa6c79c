# The installed SDK package as an application meets it: installed from the build into a prefix of
# its own, its archives in a folder of the SDK's own and without debug information, the example
# remote shell configured and built against it; then again where libyuv cannot be found, which
# must fail the configure and name the library (not the application's link later).
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DWORK_DIR=<scratch>
#         -DLIBRARY_ARCHITECTURE=<multiarch directory name> -DREADELF=<readelf>
#         [-DCXX_FLAGS=<flags> -DLINKER_FLAGS=<flags>] -P installed_package_test.cmake
# The flags are the build's: a sanitizer build's archives need an application built the same way.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(${what}_status ${status} PARENT_SCOPE)
    set(${what}_output "${out}" PARENT_SCOPE)
endfunction()

run(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --component sdk --prefix ${prefix})
if(NOT install_status EQUAL 0)
    message(FATAL_ERROR "install failed:\n${install_output}")
endif()

file(GLOB_RECURSE archives ${prefix}/*.a)
if(NOT archives)
    message(FATAL_ERROR "no archives installed")
endif()
foreach(archive IN LISTS archives)
    get_filename_component(folder ${archive} DIRECTORY)
    get_filename_component(folder ${folder} NAME)
    if(NOT folder STREQUAL "harrowlin-sdk")
        message(FATAL_ERROR "${archive} is not in the SDK's own folder")
    endif()
    run(sections ${READELF} --section-headers --wide ${archive})
    if(NOT sections_status EQUAL 0 OR sections_output MATCHES "\\.debug_")
        message(FATAL_ERROR "${archive} is installed with its debug information")
    endif()
endforeach()

run(complete ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/remote_shell -B ${WORK_DIR}/complete
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
if(NOT complete_status EQUAL 0)
    message(FATAL_ERROR "configuring against the package failed:\n${complete_output}")
endif()
# Built too: every header the SDK's public headers include must be installed with them.
run(built ${CMAKE_COMMAND} --build ${WORK_DIR}/complete)
if(NOT built_status EQUAL 0)
    message(FATAL_ERROR "building against the package failed:\n${built_output}")
endif()

# A root that holds the system's headers and libraries, all but libyuv's.
set(root ${WORK_DIR}/root)
foreach(dir usr/include usr/lib/${LIBRARY_ARCHITECTURE})
    file(MAKE_DIRECTORY ${root}/${dir})
    file(GLOB entries RELATIVE /${dir} /${dir}/*)
    foreach(entry IN LISTS entries)
        if(NOT entry MATCHES "^libyuv")
            file(CREATE_LINK /${dir}/${entry} ${root}/${dir}/${entry} SYMBOLIC)
        endif()
    endforeach()
endforeach()
run(missing ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/remote_shell -B ${WORK_DIR}/missing
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_ROOT_PATH=${root}
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH)
if(missing_status EQUAL 0)
    message(FATAL_ERROR "configured without libyuv:\n${missing_output}")
endif()
if(NOT missing_output MATCHES "Libyuv")
    message(FATAL_ERROR "the failure does not name libyuv:\n${missing_output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
