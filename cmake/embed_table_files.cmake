# Writes SOURCE: the table NAME of every file below DIR (see embed_table.cmake). Run with cmake -P.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
# Byte order, as the lookup's binary search expects.
list(SORT files COMPARE STRING)
set(assembly "")
set(declarations "")
set(entries "")
set(index 0)
foreach(path ${files})
  file(SHA256 ${DIR}/${path} digest)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest_bytes "${digest}")
  set(label "zorvane_${NAME}_${index}")
  string(APPEND assembly "    \".globl ${label}_begin\\n.hidden ${label}_begin\\n${label}_begin:\\n\"\n")
  string(APPEND assembly "    \".incbin \\\"${DIR}/${path}\\\"\\n.globl ${label}_end\\n.hidden ${label}_end\\n${label}_end:\\n\"\n")
  string(APPEND declarations "extern \"C\" const char ${label}_begin[];\nextern \"C\" const char ${label}_end[];\n")
  string(APPEND entries "    // sha256 ${digest}\n")
  string(APPEND entries "    {\"${path}\", {${digest_bytes}}, {${label}_begin, static_cast<std::size_t>(${label}_end - ${label}_begin)}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${SOURCE}.new
"// Generated from ${DIR}; do not edit.
#include \"app/assets/embedded_file.hpp\"

__asm__(
    \".pushsection .rodata\\n\"
    \".balign 16\\n\"
${assembly}    \".popsection\\n\");

${declarations}
namespace zorvane::app::assets {

std::span<const EmbeddedFile> ${NAME}() {
  static const EmbeddedFile files[] = {
${entries}      {}};
  return std::span<const EmbeddedFile>(files, std::size(files) - 1);
}

}  // namespace zorvane::app::assets
")
# Unchanged content keeps its time stamp, so nothing recompiles for nothing.
file(COPY_FILE ${SOURCE}.new ${SOURCE} ONLY_IF_DIFFERENT)
file(REMOVE ${SOURCE}.new)
