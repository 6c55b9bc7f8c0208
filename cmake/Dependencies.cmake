# Libraries that several rooms use. A library with one user is looked for by that room.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenCV 4 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(CLI11 REQUIRED)

# Another Python may be first on PATH; the distribution's is the one that has numpy and OpenCV.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter that runs algorithms")
find_package(Python3 REQUIRED COMPONENTS Interpreter Development)
find_package(pybind11 REQUIRED CONFIG)
