# The headers and the CMake package. Each room and program installs its own files.

include(CMakePackageConfigHelpers)

install(DIRECTORY src/orvex DESTINATION include
        FILES_MATCHING PATTERN *.hpp PATTERN detail EXCLUDE PATTERN neural EXCLUDE)

install(EXPORT orvex NAMESPACE orvex:: FILE orvex-targets.cmake DESTINATION lib/cmake/orvex)
write_basic_package_version_file(orvex-config-version.cmake COMPATIBILITY SameMinorVersion)
install(FILES cmake/orvex-config.cmake ${PROJECT_BINARY_DIR}/orvex-config-version.cmake DESTINATION lib/cmake/orvex)
