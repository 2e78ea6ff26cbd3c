# loftsound_sound_server_test(NAME SOURCES ... LIBS ... [TIMEOUT s] [SERIAL])
# An integration test binary against a private sound server, run whole once per server: ctest names
# NAME.pulseaudio and NAME.pipewire (pipewire-pulse). The tests of one run share one server, which
# each test finds as the previous one's start left it (PulseTestDaemon::prepare).
# SERIAL: both runs alone, for tests whose timing a busy machine scatters.
function(loftsound_sound_server_test name)
    cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    loftsound_test_executable(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    foreach(server pulseaudio pipewire)
        add_test(NAME ${name}.${server} COMMAND ${name})
        set_tests_properties(${name}.${server} PROPERTIES
            LABELS integration TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT LOFTSOUND_SOUND_SERVER=${server})
        # pipewire-pulse's session manager follows default-sink changes late on a busy machine.
        if(server STREQUAL "pipewire" OR ARG_SERIAL)
            set_tests_properties(${name}.${server} PROPERTIES RUN_SERIAL TRUE)
        endif()
    endforeach()
endfunction()
