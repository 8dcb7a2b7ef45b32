# zorvane_embed_table(TARGET NAME name DIR folder [DEPENDS files...] [ONLY_DEPENDS])
# Compiles every file below DIR into TARGET as one table, `std::span<const EmbeddedFile> name()`
# (app/assets/embedded_file.hpp): entries sorted by path in byte order, each with its SHA-256 and
# its bytes, pulled in by the assembler's .incbin. No file times are kept, so rebuilding the same
# files gives the same program. The generated source names each file's digest, so a changed file
# changes the source and a compiler cache cannot serve stale bytes. A folder made by the build
# names the step's output in DEPENDS; with ONLY_DEPENDS the folder is not globbed at all, so a
# build whose file names change every time (hashed names) does not re-run CMake.
set(ZORVANE_EMBED_TABLE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_table_files.cmake)

function(zorvane_embed_table target)
  cmake_parse_arguments(ARG "ONLY_DEPENDS" "NAME;DIR" "DEPENDS" ${ARGN})
  set(inputs "")
  if(NOT ARG_ONLY_DEPENDS)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ARG_DIR}/*)
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/embedded_tables/${ARG_NAME}.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DNAME=${ARG_NAME} -DSOURCE=${source} -P ${ZORVANE_EMBED_TABLE_SCRIPT}
    DEPENDS ${inputs} ${ARG_DEPENDS} ${ZORVANE_EMBED_TABLE_SCRIPT}
    COMMENT "Embedding ${ARG_DIR} as ${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()
