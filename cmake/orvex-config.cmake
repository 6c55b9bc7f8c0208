include(CMakeFindDependencyMacro)

find_dependency(Threads)
find_dependency(fmt)
find_dependency(nlohmann_json 3.11)
find_dependency(OpenCV 4)

include(${CMAKE_CURRENT_LIST_DIR}/orvex-targets.cmake)
