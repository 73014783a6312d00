// Python isolation for agent commands and skill programs: which variables
// let another Python in, how a PATH loses the folders of other Pythons, and
// the small sh scripts (shims) that route python and pip to uv or to a
// skill's virtual environment. The toolchain manager builds its shell
// and skill environments from these.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

// "PYTHONHOME", "PYTHONPATH", "PYTHONUSERBASE", "PYTHONSTARTUP".
const std::vector<std::string>& pythonIsolationEnvKeys();
// Whether name (trimmed, any case) is one of pythonIsolationEnvKeys.
bool isPythonIsolationEnvKey(std::string_view name);

// path_text (":"-separated) with the preferred folders first, once each, in
// their cleaned spelling, then the other entries in order less blank ones
// and other Pythons' folders.
std::string isolatePythonPath(std::string_view path_text, const std::vector<std::string>& preferred);
// The folders trimmed, unquoted and cleaned ("a//b/" is "a/b"); blank, "."
// and repeated ones dropped.
std::vector<std::string> normalizeProtectedPaths(const std::vector<std::string>& folders);
// Whether folder, cleaned as above, is one of the (normalised) protected folders.
bool isProtectedPath(std::string_view folder, const std::vector<std::string>& protected_folders);
// Whether folder belongs to another Python: a part of it named "python",
// "python-*", "python3*" or "python<digit>*" (any case), or it lies in a
// Python environment (a "pyvenv.cfg" file or a "conda-meta" folder beside
// it). Holding a python3 or pip file is no sign: /usr/bin does.
bool isOtherPythonPath(std::string_view folder, const std::vector<std::string>& protected_folders);

// <venv>/bin, or empty for a blank folder.
std::string pythonVenvBinDir(std::string_view venv_dir);
// <venv>/bin/python, or empty for a blank folder.
std::string pythonVenvPythonPath(std::string_view venv_dir);

// The content of a shim that runs command; command is sh text, built with shellQuote.
std::string shimScript(std::string_view command);
// s in single quotes for sh, a quote in it written '\''.
std::string shellQuote(std::string_view s);
// Writes content to folder/name (mode 0700) unless the file already holds
// exactly that and its owner may run it.
base::Status writePythonShim(const std::string& folder, const std::string& name, const std::string& content);
// writePythonShim without its failure.
void writePythonVenvShim(const std::string& folder, const std::string& name, const std::string& content);

// Whether path exists and is not a folder.
bool fileExists(const std::string& path);

}  // namespace brindell::service::work
