# The client SDK as an installable package (install component "sdk"): its headers, its library and
# those it is built on (the protocol package, Asio and Beast compiled once) under the prefix, with
# a package configuration for find_package(HarrowlinSDK). Applications then link
# HarrowlinSDK::HarrowlinSDK.
#
# The archives go to a folder of the SDK's own, lib/harrowlin-sdk, so that none of their names
# (libAgentProtocol.a) meets another package's in the prefix's lib/, and without their debug
# information, which would make them some ten times larger; their symbols stay for linking.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HARROWLIN_SDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/HarrowlinSDK)
set(HARROWLIN_SDK_ARCHIVE_DIR ${CMAKE_INSTALL_LIBDIR}/harrowlin-sdk)

install(TARGETS HarrowlinSDK AgentProtocol HarrowlinNet harrowlin_warnings
        EXPORT HarrowlinSDKTargets
        ARCHIVE DESTINATION ${HARROWLIN_SDK_ARCHIVE_DIR} COMPONENT sdk
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT CMAKE_STRIP)
    message(FATAL_ERROR "no strip program, which the SDK's installed archives need")
endif()
foreach(target HarrowlinSDK AgentProtocol HarrowlinNet)
    install(CODE "
        set(archive \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${HARROWLIN_SDK_ARCHIVE_DIR}/$<TARGET_FILE_NAME:${target}>\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${archive}\" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR \"cannot strip the debug information from \${archive}\")
        endif()" COMPONENT sdk)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packages/protocol/include/ ${PROJECT_SOURCE_DIR}/packages/sdk/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
# Of the networking layer's headers only the coroutine hand-off, which the SDK's AsyncQueue uses.
install(FILES ${PROJECT_SOURCE_DIR}/packages/net/include/harrowlin/net/waiter.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/harrowlin/net COMPONENT sdk)
install(EXPORT HarrowlinSDKTargets NAMESPACE HarrowlinSDK:: DESTINATION ${HARROWLIN_SDK_CMAKE_DIR} COMPONENT sdk)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/HarrowlinSDKConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/HarrowlinSDKConfig.cmake
                              INSTALL_DESTINATION ${HARROWLIN_SDK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/HarrowlinSDKConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/HarrowlinSDKConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/HarrowlinSDKConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/FindLibyuv.cmake
        DESTINATION ${HARROWLIN_SDK_CMAKE_DIR} COMPONENT sdk)
