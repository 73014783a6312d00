// The folders a test binary reads (its folder's testdata, the tools' folder)
// as the build names them: relative to the binary, so that a unit compiled
// in one clone is the same as in any other and ccache shares it between
// them. Every test unit sees this header; BRINDELL_TESTDATA_DIR and
// BRINDELL_TOOLS_DIR call the function below.
#pragma once

namespace brindell::testkit {

// relative, taken from the folder of the running executable, made absolute
// and normal; the text lives as long as the process.
const char* BesideExecutable(const char* relative);

}  // namespace brindell::testkit
