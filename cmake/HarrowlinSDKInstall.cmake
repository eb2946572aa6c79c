# The client SDK as an installable package (install component "sdk"): its headers, its library and
# those it is built on (the protocol package, Asio and Beast compiled once) under the prefix, with
# a package configuration for find_package(HarrowlinSDK). Applications then link
# HarrowlinSDK::HarrowlinSDK.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HARROWLIN_SDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/HarrowlinSDK)

install(TARGETS HarrowlinSDK AgentProtocol HarrowlinAsio HarrowlinBeast harrowlin_warnings
        EXPORT HarrowlinSDKTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packages/protocol/include/ ${PROJECT_SOURCE_DIR}/packages/sdk/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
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
