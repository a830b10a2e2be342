# Writes the bytes of INPUT as a C++ function body, so that publish carries download.php itself.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
string(LENGTH "${content}" hexLength)
math(EXPR length "${hexLength} / 2")
file(WRITE ${OUTPUT}.tmp
"// Generated from server/download.php by tools/publish/embed.cmake.
#include \"Publish.h\"

namespace publish {
namespace {
constexpr char kScript[] = {${bytes} 0};
}
std::string_view DownloadScript() { return std::string_view(kScript, ${length}); }
} // namespace publish
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
