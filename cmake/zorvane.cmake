# Shared compile settings and the helpers every folder uses.

add_library(zorvane_options INTERFACE)
target_compile_options(zorvane_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  # g++ 12 reports Asio coroutine frames' sized deallocation as a mismatch.
  -Wno-mismatched-new-delete)
target_include_directories(zorvane_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(zorvane_options INTERFACE
  ZORVANE_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED)
if(ZORVANE_WERROR)
  target_compile_options(zorvane_options INTERFACE -Werror)
endif()
if(ZORVANE_SANITIZE)
  target_compile_options(zorvane_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zorvane_options INTERFACE -fsanitize=address,undefined)
endif()

# zorvane_library(NAME [DEPS targets...])
# A static library made of every .cpp file in the calling folder (not below it).
function(zorvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC zorvane_options ${ARG_DEPS})
endfunction()

# zorvane_tests(NAME LIBS targets...)
# In the calling folder, *_test.cpp files make the unit test program NAME_tests (label unit),
# *_itest.cpp files make NAME_itests (label integration) and *_slowtest.cpp files make
# NAME_slowtests (label slow). Files named *_support.cpp go into each of them.
include(GoogleTest)
function(zorvane_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  foreach(kind unit integration slow)
    if(kind STREQUAL unit)
      set(suffix _test)
      set(exe ${name}_tests)
    elseif(kind STREQUAL integration)
      set(suffix _itest)
      set(exe ${name}_itests)
    else()
      set(suffix _slowtest)
      set(exe ${name}_slowtests)
    endif()
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*${suffix}.cpp)
    if(NOT files)
      continue()
    endif()
    add_executable(${exe} ${files} ${support})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} zorvane_test_support GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      ZORVANE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
      ZORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      ZORVANE_BIN_PATH="$<TARGET_FILE:zorvane>")
    add_dependencies(${exe} zorvane)
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${kind} TIMEOUT 600)
  endforeach()
endfunction()

# Every folder below DIR that has a CMakeLists.txt of its own is added; each such file
# describes only its own folder.
function(zorvane_add_folders dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(folder ${list_file} DIRECTORY)
    add_subdirectory(${folder})
  endforeach()
endfunction()

# zorvane_benchmark(NAME LIBS targets...): a Google Benchmark program from NAME.cpp.
function(zorvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
