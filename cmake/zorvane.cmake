# Shared compile settings and the helpers every folder uses.

# The flags of every file of ours.
add_library(zorvane_flags INTERFACE)
target_compile_options(zorvane_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  # g++ 12 reports Asio coroutine frames' sized deallocation as a mismatch.
  -Wno-mismatched-new-delete)
target_include_directories(zorvane_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)
# Line tables and function names are enough for a backtrace; full debug information costs about
# a quarter of the compile time (build with CMAKE_BUILD_TYPE=Debug to inspect variables).
target_compile_options(zorvane_flags INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
# Debug sections are stored compressed: a test program is otherwise two-thirds symbol names, and a
# full build's sixty programs filled a CI machine's disk.
target_compile_options(zorvane_flags INTERFACE $<$<CONFIG:RelWithDebInfo>:-gz>)
target_link_options(zorvane_flags INTERFACE $<$<CONFIG:RelWithDebInfo>:-gz>)
target_compile_definitions(zorvane_flags INTERFACE
  ZORVANE_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED
  # Asio's own functions are compiled once, in zorvane_asio, not in every file that uses Asio.
  BOOST_ASIO_SEPARATE_COMPILATION)
# Start-up: only the shared libraries a program calls are loaded (--as-needed), relative
# relocations are packed (the loader applies thousands at every start), and sections nothing
# refers to are dropped. Debug information stays for backtraces.
target_link_options(zorvane_flags INTERFACE -Wl,--as-needed -Wl,-O1 -Wl,--gc-sections -Wl,-z,pack-relative-relocs)
# Programs carry the C++ runtime too: its thousands of symbol lookups at each start cost more than
# the copy (the Python module, a shared object, keeps the system's).
target_link_options(zorvane_flags INTERFACE
  $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libstdc++ -static-libgcc>)
if(ZORVANE_WERROR)
  target_compile_options(zorvane_flags INTERFACE -Werror)
endif()
if(ZORVANE_SANITIZE)
  target_compile_options(zorvane_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zorvane_flags INTERFACE -fsanitize=address,undefined)
endif()
if(ZORVANE_FUZZ)
  # Coverage for libFuzzer everywhere; only the fuzz programs link libFuzzer's main.
  # clang 14 cannot emit the function-type check inside coroutines ("Cannot represent a
  # difference across sections").
  target_compile_options(zorvane_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=function -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zorvane_flags INTERFACE -fsanitize=address,undefined)
endif()

add_library(zorvane_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio.cpp)
target_link_libraries(zorvane_asio PRIVATE zorvane_flags PUBLIC Boost::headers Threads::Threads)

# Asio's SSL part, compiled once; linked by the folders that use asio::ssl.
add_library(zorvane_asio_ssl STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_ssl.cpp)
target_link_libraries(zorvane_asio_ssl PRIVATE zorvane_flags PUBLIC zorvane_asio OpenSSL::SSL)

# toml++ and fmt compiled into the program rather than loaded as shared libraries at every start:
# toml++'s implementation once here, fmt in its header-only form.
add_library(zorvane_toml STATIC ${CMAKE_CURRENT_LIST_DIR}/toml.cpp)
target_include_directories(zorvane_toml SYSTEM PUBLIC ${TOMLPP_INCLUDE_DIRS})
target_compile_definitions(zorvane_toml PUBLIC TOML_HEADER_ONLY=0)
target_link_libraries(zorvane_toml PRIVATE zorvane_flags)
# Like Debian's library it replaces, the parser is not instrumented by the sanitizer and fuzz builds.
# (A source file's options come after its target's, so this undoes the sanitizer flags.)
if(ZORVANE_FUZZ)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/toml.cpp PROPERTIES COMPILE_OPTIONS
    "-fno-sanitize=all;-fno-sanitize-coverage=trace-pc-guard,trace-cmp,inline-8bit-counters,pc-table")
elseif(ZORVANE_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/toml.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
endif()

# What every target of ours links: the flags and Asio's compiled part.
add_library(zorvane_options INTERFACE)
target_link_libraries(zorvane_options INTERFACE zorvane_flags zorvane_asio)

# zorvane_library(NAME [SOURCES files...] [EXCLUDE files...] [DEPS targets...])
# A static library made of every .cpp file in the calling folder (not below it), or of SOURCES
# only, less EXCLUDE (files of the folder given to another library); a folder of headers only
# makes an interface library.
function(zorvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;EXCLUDE;DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(file ${ARG_EXCLUDE})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
  endif()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE zorvane_options ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC zorvane_options ${ARG_DEPS})
endfunction()

# zorvane_tests(NAME LIBS targets... [FUZZ_LIBS targets...])
# In the calling folder, *_test.cpp files make the unit test program NAME_tests (label unit),
# *_itest.cpp files make NAME_itests (label integration) and *_slowtest.cpp files make
# NAME_slowtests (label slow). Files named *_support.cpp are compiled once, into NAME_support, and
# linked into each of them. Only integration and slow tests run the zorvane executable
# (test::zorvane_bin()), so only they wait for it to be built. Files named *_fuzz.cpp are fuzz
# programs (cmake/fuzz.cmake), linked with FUZZ_LIBS when given, else with LIBS.
include(GoogleTest)

# Tests and their stand-ins start python3 many times; a version manager's shim first on PATH costs
# seconds per start (and more under load), so every test finds the interpreter itself first.
find_program(ZORVANE_TEST_PYTHON3 python3 PATHS /usr/bin /bin NO_DEFAULT_PATH REQUIRED)
set(ZORVANE_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/test-bin)
file(MAKE_DIRECTORY ${ZORVANE_TEST_BIN_DIR})
file(CREATE_LINK ${ZORVANE_TEST_PYTHON3} ${ZORVANE_TEST_BIN_DIR}/python3 SYMBOLIC)
set(ZORVANE_TEST_ENVIRONMENT "PATH=path_list_prepend:${ZORVANE_TEST_BIN_DIR}")

function(zorvane_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;FUZZ_LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(NOT ARG_FUZZ_LIBS)
    set(ARG_FUZZ_LIBS ${ARG_LIBS})
  endif()
  zorvane_fuzzers(${name} FILES ${fuzzers} LIBS ${ARG_FUZZ_LIBS})
  if(ZORVANE_FUZZ)
    return()
  endif()
  # Relative, as every path on a test file's compile line: test_support/build_paths.hpp has the
  # rest, so a clone in another folder still hits the compiler cache.
  file(RELATIVE_PATH data_folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/data)
  set(definitions ZORVANE_TEST_DATA_FOLDER="${data_folder}")
  set(links ${ARG_LIBS} zorvane_test_support GTest::gmock GTest::gtest_main)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  if(support)
    add_library(${name}_support OBJECT ${support})
    target_link_libraries(${name}_support PUBLIC ${links})
    target_compile_definitions(${name}_support PRIVATE ${definitions})
    list(APPEND links ${name}_support)
  endif()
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
    add_executable(${exe} ${files})
    # Test files share most of their headers: compiled a few at a time, each template is
    # instantiated and emitted once per batch instead of once per file.
    # g++ warns about anonymous-namespace types used by templates only when they come from a file
    # included into another, as every file of a batch is.
    if(ZORVANE_UNITY)
      zorvane_unity(${exe} 6)
    endif()
    target_link_libraries(${exe} PRIVATE ${links})
    target_compile_definitions(${exe} PRIVATE ${definitions})
    if(NOT kind STREQUAL unit)
      add_dependencies(${exe} zorvane)
    endif()
    # A test that runs the daemon, its workers, tmux and stand-ins keeps several processes busy:
    # counted as two, ctest starts half as many of them at once, and no test's waits are outrun
    # by a machine swamped with them.
    set(processors 1)
    if(NOT kind STREQUAL unit)
      set(processors 2)
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${kind} TIMEOUT 600 PROCESSORS ${processors}
                 ENVIRONMENT_MODIFICATION ${ZORVANE_TEST_ENVIRONMENT})
  endforeach()
endfunction()

# Every folder below DIR that has a CMakeLists.txt of its own is added; each such file
# describes only its own folder.
function(zorvane_add_folders dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(folder ${list_file} DIRECTORY)
    # The fuzz build needs, of the tests, only the folders with fuzz programs and the shared
    # support whose headers they include.
    if(ZORVANE_FUZZ AND dir STREQUAL "${CMAKE_SOURCE_DIR}/tests")
      file(GLOB fuzzers ${folder}/*_fuzz.cpp)
      if(NOT fuzzers AND NOT folder MATCHES "/tests/shared/")
        continue()
      endif()
    endif()
    add_subdirectory(${folder})
  endforeach()
endfunction()

# zorvane_benchmark(NAME LIBS targets...): a Google Benchmark program from NAME.cpp.
function(zorvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# ---- settings by where a target's code lives ----------------------------------------------

# Targets under tests/ are test code, built with light optimisation: a test program is built more
# often than it runs, and the code under test keeps the build type's flags. Called once every
# folder is added, so a new folder needs no line of its own.
# (Precompiled headers do not pay here: g++ 12 takes 3-5 s of CPU to load a 120-200 MB header
# built from the standard, JSON and Asio headers, about what parsing them costs.)
function(zorvane_settle_targets)
  # A library's files are compiled a few at a time, as test programs' are (see zorvane_tests):
  # the files of one folder share their Asio, JSON and coroutine instantiations, which a batch
  # parses and emits once; that cuts the library's compile time about threefold.
  if(ZORVANE_UNITY)
    zorvane_targets_below(${CMAKE_SOURCE_DIR}/src libraries)
    foreach(target ${libraries})
      get_target_property(type ${target} TYPE)
      get_target_property(unity ${target} ZORVANE_UNITY)
      # A library that says ZORVANE_UNITY OFF keeps its files apart.
      if(type STREQUAL "STATIC_LIBRARY" AND NOT unity STREQUAL "OFF")
        zorvane_unity(${target} 8)
      endif()
    endforeach()
  endif()
  zorvane_targets_below(${CMAKE_SOURCE_DIR}/tests targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE -Og)
    endif()
  endforeach()
endfunction()

# zorvane_unity(TARGET SIZE): compiles TARGET's .cpp files of the source tree SIZE at a time, in
# the order given. CMake's own unity build names each file by its absolute path, so a clone in
# another folder would miss the compiler cache; these batch files name them relative to the batch
# file, the same in every clone whose build folder sits at the same place in the tree. Generated
# sources stay apart.
# (g++ warns about anonymous-namespace types used by templates only when they come from a file
# included into another, as every file of a batch is.)
function(zorvane_unity target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir ${binary_dir}/${target}.batches)
  set(kept)
  set(batches)
  set(content "")
  set(count 0)
  set(index 0)
  foreach(source ${sources})
    get_filename_component(file ${source} ABSOLUTE BASE_DIR ${source_dir})
    string(FIND "${file}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT file MATCHES "\\.cpp$" OR in_build EQUAL 0)
      list(APPEND kept ${source})
      continue()
    endif()
    file(RELATIVE_PATH relative ${batch_dir} ${file})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      file(CONFIGURE OUTPUT ${batch_dir}/batch_${index}.cpp CONTENT "${content}")
      list(APPEND batches ${batch_dir}/batch_${index}.cpp)
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${batch_dir}/batch_${index}.cpp CONTENT "${content}")
    list(APPEND batches ${batch_dir}/batch_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# The targets defined in DIR and the folders below it.
function(zorvane_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    zorvane_targets_below(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
