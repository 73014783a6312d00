// Where this build's source tree and tool programs are, for the test kit's
// own code. The absolute folders are compiled into build_dirs.cpp alone, so
// that every other unit of the kit is the same in every clone and ccache
// shares it between them.
#pragma once

namespace brindell::testkit {

// The repository's root folder this build was configured from.
const char* BuildSourceDir();
// The folder of the tool programs tests start (fake servers, probes).
const char* BuildToolsDir();

}  // namespace brindell::testkit
