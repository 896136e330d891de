# palaver_add_test(<name> SOURCES ... [LIBS ...] [MAIN core|qcore|gui] [THREADED])
#
# One GoogleTest executable per call; every test case becomes one ctest entry.
# MAIN picks the runner: core (plain), qcore (a QCoreApplication exists for the
# whole run), gui (a QApplication on the offscreen platform).
# THREADED puts the cases under the "threaded" label that the TSan build runs.
include(GoogleTest)
find_package(GTest REQUIRED)

function(palaver_add_test name)
    cmake_parse_arguments(T "THREADED" "MAIN" "SOURCES;LIBS" ${ARGN})
    if(NOT T_MAIN)
        set(T_MAIN core)
    endif()
    if(PALAVER_THREADED_ONLY AND NOT T_THREADED)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    palaver_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} palaver_test_main_${T_MAIN} GTest::gtest)
    set(labels unit)
    if(T_THREADED)
        list(APPEND labels threaded)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60)
    # gtest_discover_tests splits list values given in PROPERTIES into separate words (the
    # second label, every variable after the first), so the properties are set by a script
    # that ctest runs after the discovery, on the list of tests it found.
    set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(CONFIGURE OUTPUT ${properties_file} CONTENT [=[
if(@name@_TESTS)
    set_tests_properties(${@name@_TESTS} PROPERTIES
        LABELS "@labels@"
        TIMEOUT 120
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
endif()
]=] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()
