# Shared build rules: warnings, one library target per module, one test executable per module.

add_library(harrowlin_warnings INTERFACE)
target_compile_options(harrowlin_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

# harrowlin_module(<Target> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A module is one folder with include/harrowlin/<name>/*.h and src/*.cpp.
function(harrowlin_module target)
    cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${target} STATIC ${M_SOURCES})
    # Installed headers (the SDK's package) sit under include/ of the prefix.
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                                $<INSTALL_INTERFACE:include>)
    target_link_libraries(${target} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS} harrowlin_warnings)
endfunction()

# harrowlin_tests(<Module> SOURCES ... [DEPS ...] [LABELS ...])
# Builds <Module>Tests from the module's tests/*_test.cpp and registers every test with CTest.
function(harrowlin_tests module)
    if(NOT HARROWLIN_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    set(exe ${module}Tests)
    add_executable(${exe} ${T_SOURCES})
    target_link_libraries(${exe} PRIVATE ${module} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                         harrowlin_warnings)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${module};${T_LABELS}")
endfunction()

# harrowlin_program(<target>): a program of the product, installed to bin/ as a component of its
# own name (cmake --install <dir> --component <target>); `cmake --install --strip` strips it. The
# install test checks every program listed here.
include(GNUInstallDirs)
function(harrowlin_program target)
    # What --version prints.
    target_compile_definitions(${target} PRIVATE HARROWLIN_VERSION="${PROJECT_VERSION}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${target})
    set_property(GLOBAL APPEND PROPERTY HARROWLIN_PROGRAMS ${target})
endfunction()

# harrowlin_systemd_unit(<target> <template>): the program's systemd unit, installed with it (its
# component) to lib/systemd/system under the prefix, where systemd looks for units of /usr/local.
# The template's @BINDIR@ becomes the bin/ of the prefix installed to, so that the unit runs the
# program installed beside it whatever --prefix said.
function(harrowlin_systemd_unit target template)
    get_filename_component(unit ${template} NAME_WLE)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${template})
    # Written straight to its place, so that installs into several prefixes at once do not share
    # a file in the build tree.
    install(CODE "
        set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit}\")
        message(STATUS \"Installing: \${unit}\")
        configure_file(\"${source}\" \"\${unit}\" @ONLY)"
        COMPONENT ${target})
endfunction()

# harrowlin_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target, built only in the fuzz preset.
# A module's fuzz/CMakeLists.txt declares its targets with it; seeds for each are in
# <module>/fuzz/seeds/<name>/, where .ci/run finds them. The fuzz build builds only the `fuzzers`
# target, so the rest of the product is compiled with clang only as far as the fuzzers need it.
function(harrowlin_fuzzer name)
    if(NOT HARROWLIN_FUZZ)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_DEPS} harrowlin_warnings)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    if(NOT TARGET fuzzers)
        add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${name})
endfunction()

if(HARROWLIN_FUZZ)
    # Every object carries the fuzzer's coverage hooks and the sanitizers; only the fuzz
    # executables link the libFuzzer driver.
    # clang 14 cannot emit the function-type check's prologue into split coroutines ("Cannot
    # represent a difference across sections"), so that one check is left out.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
