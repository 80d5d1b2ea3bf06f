# ferry_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS e2e]): one GoogleTest binary,
# its cases registered with CTest one by one.
include(GoogleTest)
function(ferry_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Test binaries stay beside their CMakeLists; build/bin holds the programs and tools.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    FERRY_BIN_DIR="${CMAKE_BINARY_DIR}/bin" FERRY_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    FERRY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The generated version header, so that tests expect the one version the build carries.
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/src/frame/generated)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}")
endfunction()
