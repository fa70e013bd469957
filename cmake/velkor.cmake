# Helpers shared by every library folder under src/.
#
# velkor_library(name DEPS ...): a static library of every *.cc below the
# current folder that is not a test; *_test.cc files become one GoogleTest
# binary <name>_tests registered with CTest. Globbing keeps folders free of
# file lists, so adding a source never edits a CMakeLists.
function(velkor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(_srcs "")
  set(_tests "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cc$")
      list(APPEND _tests "${f}")
    elseif(NOT f MATCHES "_main\\.cc$")
      list(APPEND _srcs "${f}")
    endif()
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(VELKOR_BUILD_TESTS AND _tests)
    # Every test binary pins its environment before its tests run.
    list(APPEND _tests "${PROJECT_SOURCE_DIR}/src/core/pinned_test_environment_test.cc")
    list(REMOVE_DUPLICATES _tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      VELKOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELKOR_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
      VELKOR_TEST_PYTHON="${Python_EXECUTABLE}")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
