// The layering check: reads the build declarations of every library under a
// source root (the brindell_library/brindell_tests/brindell_executable calls,
// plain add_library/target_link_libraries and brindell_embed in each folder's
// CMakeLists.txt) and the #includes of the folder's files, and reports what
// breaks the one-way order of the libraries. CTest runs it over src/.
//
// The rules:
// - The declared dependencies between the project's targets form no cycle.
//   A test binary is a node of its own above its library, so a library's
//   tests may use a kit built on that library (net's tests use testing).
// - A file may include a header of its own folder, or of a library its target
//   reaches through the declarations: its own DEPS and PRIVATE_DEPS, then the
//   DEPS (never the PRIVATE_DEPS) of each library reached, as CMake's link
//   interface does. So a file may use what a public dependency re-exports, and
//   a test-only include of a higher library fails unless the test declares it.
// - A file belongs to the target whose SOURCES list it, else to its folder's
//   library; headers in a folder belong to the folder's library. Includes
//   that name no file under the root (system and outside headers) are skipped;
//   "embedded/<name>.h" belongs to the target that brindell_embed gave it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brindell::layering {

// Every problem found under root (a source tree such as src/), one line each,
// sorted; empty when the layering holds. File names are relative to root's parent.
std::vector<std::string> CheckLayering(const std::filesystem::path& root);

}  // namespace brindell::layering
