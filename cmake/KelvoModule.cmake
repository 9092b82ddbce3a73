# kelvo_module(<target> DEPS <targets...>)
# A static library of every .cpp below the current folder. Headers are
# included by path from the source root ("platform/text/Text.h").
function(kelvo_module target)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(sources)
        add_library(${target} STATIC ${sources})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# kelvo_test(<name> DEPS <targets...>)
# One test program of every .cpp in the current folder, its cases found by ctest.
function(kelvo_test name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        KELVO_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
        KELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# A platform folder without its own CMakeLists.txt: a library of its sources
# that may use every external library and the other platform folders.
function(kelvo_platform_folder name)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
    if(sources)
        add_library(kelvo_platform_${name} STATIC ${sources})
        target_include_directories(kelvo_platform_${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(kelvo_platform_${name} PUBLIC ${KELVO_PLATFORM_EXTERNAL})
        target_link_libraries(kelvo_platform INTERFACE kelvo_platform_${name})
        set_property(GLOBAL APPEND PROPERTY KELVO_PLATFORM_LIBS kelvo_platform_${name})
    endif()
endfunction()

# kelvo_qt_test(<name> DEPS <targets...> [SOURCES <more .cpp>] [TIMEOUT <s>]
#               [ALONE <regex>])
# As kelvo_test, for tests whose message windows need a Qt event loop: the
# program's main (tests/QtTestMain.cpp) makes the QCoreApplication.
# ALONE: as kelvo_run_alone.
function(kelvo_qt_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT;ALONE" "DEPS;SOURCES" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 180)
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(${name} ${sources} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/QtTestMain.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} Qt6::Core GTest::gmock GTest::gtest)
    target_compile_definitions(${name} PRIVATE
        KELVO_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
        KELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    if(ARG_ALONE)
        kelvo_run_alone(${name} "${ARG_ALONE}")
    endif()
endfunction()

# kelvo_run_alone(<test program> <regex>)
# The discovered tests of the program whose names match run with no other test
# beside them (RUN_SERIAL). For tests that hold a program to a stop limit of a
# few seconds: on a machine busy with the heavy end-to-end tests (several
# sanitized programs each), a stop can take seconds longer than it would on a
# gym's PC, and the limit would then measure the machine.
function(kelvo_run_alone name regex)
    # Read by ctest after the discovered tests' own file (which sets
    # ${name}_TESTS), so the names are known by then.
    set(alone ${CMAKE_CURRENT_BINARY_DIR}/${name}_alone.cmake)
    file(WRITE ${alone}
        "foreach(test IN LISTS ${name}_TESTS)\n"
        "    if(test MATCHES [==[${regex}]==])\n"
        "        set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL TRUE)\n"
        "    endif()\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${alone})
endfunction()
