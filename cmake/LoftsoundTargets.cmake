include(GoogleTest)

# Adds DIR when it holds a CMakeLists.txt, else every subfolder below it that does (searched depth
# first, in name order), so a new component needs no edit of a shared build file.
function(loftsound_add_subdirectories dir)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
        return()
    endif()
    file(GLOB children RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/${child} AND NOT child STREQUAL "node_modules")
            loftsound_add_subdirectories(${dir}/${child})
        endif()
    endforeach()
endfunction()

# loftsound_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per component; its headers are included as "Component/Area/File.h" from Sources/.
function(loftsound_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Driver/Include)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# loftsound_test_executable(NAME SOURCES ... LIBS ...)
# The GoogleTest executable of a test, without registering it with ctest.
function(loftsound_test_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        LOFTSOUND_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LOFTSOUND_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# loftsound_test(NAME SOURCES ... LIBS ... [LABEL unit|integration|browser] [TIMEOUT s] [ENV ...])
# A GoogleTest executable whose cases become ctest tests carrying LABEL (default unit).
# SERIAL: its cases run alone, for tests whose outside services (a desktop's tray, a sound server's
# session manager) answer too late when the machine is busy with other tests.
function(loftsound_test name)
    cmake_parse_arguments(ARG "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # A timeout only guards against a hang; under ThreadSanitizer code runs several times slower
    # (a room simulation that takes 3 s here takes 40 s of CPU there), and more so beside other tests.
    if(LOFTSOUND_TSAN)
        math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
    endif()
    set(serial FALSE)
    if(ARG_SERIAL)
        set(serial TRUE)
    endif()
    loftsound_test_executable(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial} ENVIRONMENT "${ARG_ENV}")
endfunction()
