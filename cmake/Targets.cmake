# orvex_room(<name> FLOOR <n> SOURCES <file>... [PUBLIC <library>...] [PRIVATE <library>...])
#
# Declares the shared library orvex::<name>. It may link only rooms on lower floors.
function(orvex_room name)
    cmake_parse_arguments(PARSE_ARGV 1 room "" "FLOOR" "SOURCES;PUBLIC;PRIVATE")
    foreach(library IN LISTS room_PUBLIC room_PRIVATE)
        if(library MATCHES "^orvex::")
            get_target_property(floor ${library} ORVEX_FLOOR)
            if(NOT floor LESS room_FLOOR)
                message(FATAL_ERROR "${name} (floor ${room_FLOOR}) may not use ${library} (floor ${floor})")
            endif()
        endif()
    endforeach()

    add_library(orvex_${name} SHARED ${room_SOURCES})
    add_library(orvex::${name} ALIAS orvex_${name})
    set_target_properties(orvex_${name} PROPERTIES EXPORT_NAME ${name} ORVEX_FLOOR ${room_FLOOR})
    target_compile_features(orvex_${name} PUBLIC cxx_std_20)
    target_include_directories(orvex_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
    target_link_libraries(orvex_${name} PUBLIC ${room_PUBLIC} PRIVATE ${room_PRIVATE})
    install(TARGETS orvex_${name} EXPORT orvex LIBRARY DESTINATION lib INCLUDES DESTINATION include)
endfunction()

# orvex_plug_in(<name> ROOM <room> SOURCES <file>... LIBRARIES <library>...)
#
# Declares what the room opens with installation::open_plug_in, so that only its users pay for the libraries.
function(orvex_plug_in name)
    cmake_parse_arguments(PARSE_ARGV 1 plug_in "" "ROOM" "SOURCES;LIBRARIES")
    add_library(orvex_${name} MODULE ${plug_in_SOURCES})
    target_include_directories(orvex_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvex_${name} PRIVATE ${plug_in_LIBRARIES})
    add_dependencies(orvex_${plug_in_ROOM} orvex_${name})
    install(TARGETS orvex_${name} LIBRARY DESTINATION lib)
endfunction()

# orvex_test(<name> SOURCES <file>... LIBRARIES <library>... [PROGRAMS <target>...] [THREADED])
#
# Declares the GoogleTest program <name>_test. PROGRAMS are built first, for tests that run them or load them.
# THREADED tests also run under ThreadSanitizer.
function(orvex_test name)
    cmake_parse_arguments(PARSE_ARGV 1 test "THREADED" "" "SOURCES;LIBRARIES;PROGRAMS")
    add_executable(${name}_test ${test_SOURCES})
    target_link_libraries(${name}_test PRIVATE orvex_test_main ${test_LIBRARIES})
    if(test_PROGRAMS)
        add_dependencies(${name}_test ${test_PROGRAMS})
    endif()
    if(test_THREADED)
        add_dependencies(threaded_tests ${name}_test)
        set(properties PROPERTIES LABELS threaded)
    endif()
    gtest_discover_tests(${name}_test TEST_PREFIX ${name}. DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES ${properties})
endfunction()
