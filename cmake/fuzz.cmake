# Fuzz programs. Each *_fuzz.cpp file of a test folder is a libFuzzer program NAME_<stem>, linked
# with the folder's test libraries (or its FUZZ_LIBS), that checks an invariant of what it parses.
# libFuzzer needs clang and the project builds with g++, so the programs come from a second build
# of this source tree in <build>/fuzz (ZORVANE_FUZZ=ON: clang, coverage, ASan and UBSan) that
# compiles only the libraries they link. In the main build each program is a slow test that runs
# it for ZORVANE_FUZZ_SECONDS, seeded with the folder's data/ files and given the words in
# <stem>.dict beside the source when there is one; a setup test builds them first (ninja
# zorvane_fuzz builds them by hand).

set(ZORVANE_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs")

if(ZORVANE_FUZZ)
  add_custom_target(zorvane_fuzzers)
else()
  find_program(ZORVANE_CLANG clang)
  find_program(ZORVANE_CLANGXX clang++)
  if(ZORVANE_CLANG AND ZORVANE_CLANGXX)
    include(ExternalProject)
    ExternalProject_Add(zorvane_fuzz
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
      CMAKE_GENERATOR Ninja
      CMAKE_ARGS
        -DCMAKE_C_COMPILER=${ZORVANE_CLANG}
        -DCMAKE_CXX_COMPILER=${ZORVANE_CLANGXX}
        -DCMAKE_BUILD_TYPE=Debug
        "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only"
        "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only"
        -DZORVANE_FUZZ=ON
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target zorvane_fuzzers
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      EXCLUDE_FROM_ALL ON)
    add_test(NAME zorvane_fuzz_build COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target zorvane_fuzz)
    set_tests_properties(zorvane_fuzz_build PROPERTIES LABELS slow TIMEOUT 1800 FIXTURES_SETUP zorvane_fuzz)
  endif()
endif()

# zorvane_fuzzers(NAME FILES files... LIBS targets...)
function(zorvane_fuzzers name)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS" ${ARGN})
  foreach(file ${ARG_FILES})
    get_filename_component(stem ${file} NAME_WE)
    set(exe ${name}_${stem})
    if(ZORVANE_FUZZ)
      add_executable(${exe} EXCLUDE_FROM_ALL ${file})
      target_link_libraries(${exe} PRIVATE ${ARG_LIBS})
      # The shared test headers, without linking their library (and GoogleTest).
      target_include_directories(${exe} PRIVATE $<TARGET_PROPERTY:zorvane_test_support,INTERFACE_INCLUDE_DIRECTORIES>)
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
      add_dependencies(zorvane_fuzzers ${exe})
    elseif(TARGET zorvane_fuzz)
      # New inputs go to the first folder, which persists between runs; the seeds are read only.
      set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${exe}_corpus)
      file(MAKE_DIRECTORY ${corpus})
      set(options -max_total_time=${ZORVANE_FUZZ_SECONDS} -timeout=10 -print_final_stats=1)
      get_filename_component(dictionary ${file} NAME_WLE)
      set(dictionary ${CMAKE_CURRENT_SOURCE_DIR}/${dictionary}.dict)
      if(EXISTS ${dictionary})
        list(APPEND options -dict=${dictionary})
      endif()
      set(seeds)
      if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/data)
        set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/data)
      endif()
      add_test(NAME ${exe} COMMAND ${CMAKE_BINARY_DIR}/fuzz/${exe} ${options} ${corpus} ${seeds})
      set_tests_properties(${exe} PROPERTIES LABELS slow TIMEOUT 600 FIXTURES_REQUIRED zorvane_fuzz)
    endif()
  endforeach()
endfunction()
