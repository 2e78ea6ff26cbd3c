# loftsound_sound_server_test(NAME SOURCES ... LIBS ... [TIMEOUT s])
# An integration test binary against a private sound server, run whole once per server: ctest names
# NAME.pulseaudio and NAME.pipewire (pipewire-pulse). The tests of one run share one server, which
# each test finds as the previous one's start left it (PulseTestDaemon::prepare).
function(loftsound_sound_server_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        LOFTSOUND_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LOFTSOUND_BINARY_DIR="${PROJECT_BINARY_DIR}")
    foreach(server pulseaudio pipewire)
        add_test(NAME ${name}.${server} COMMAND ${name})
        set_tests_properties(${name}.${server} PROPERTIES
            LABELS integration TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT LOFTSOUND_SOUND_SERVER=${server})
    endforeach()
endfunction()
