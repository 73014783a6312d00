/*
 * Returns folder paths that the build defines as preprocessor macros.
 */
#include "testing/build_dirs.h"

namespace brindell::testkit {

const char* BuildSourceDir() { return BRINDELL_BUILD_SOURCE_DIR; }
const char* BuildToolsDir() { return BRINDELL_BUILD_TOOLS_DIR; }

}  // namespace brindell::testkit
