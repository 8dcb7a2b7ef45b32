# zorvane_embed(TARGET NAMESPACE ns FILES file...)
# Compiles the files' bytes into TARGET: a generated header "embedded/<target>.hpp" declares, in
# namespace `ns`, one `extern const std::string_view` per file, named after the file with every
# character other than a letter or digit made "_" and a leading "k" (session_start.sh gives
# kSessionStartSh). The files are read again whenever they change.
set(ZORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(zorvane_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_include/embedded)
  set(header ${out_dir}/${target}.hpp)
  set(source ${out_dir}/${target}.cpp)
  set(inputs)
  foreach(file ${ARG_FILES})
    list(APPEND inputs ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  string(REPLACE ";" "|" joined "${inputs}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DSOURCE=${source} -DNAMESPACE=${ARG_NAMESPACE}
            "-DFILES=${joined}" -P ${ZORVANE_EMBED_SCRIPT}
    DEPENDS ${inputs} ${ZORVANE_EMBED_SCRIPT}
    COMMENT "Embedding data files into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/embedded_include)
endfunction()
