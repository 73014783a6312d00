// Looking up programs and processes: PATH search, liveness of a process id,
// and this program's own executable and arguments.
#include "platform/process/process.h"

#include "base/text/text.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace brindell::platform {

base::Result<std::filesystem::path> LookPath(std::string_view name) {
  // Directories can carry the execute bit too, so access() alone would accept them. The error_code
  // overload turns a missing or unreadable path into false instead of an exception.
  auto usable = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return base::Err("exec: \"\": executable file not found in $PATH");
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (p.is_absolute() && usable(p)) return p;
    return base::Err("exec: {}: not an absolute path to an executable file", base::Quote(name));
  }
  const char* path_env = getenv("PATH");
  for (const auto& dir : base::Split(path_env != nullptr ? path_env : "", ":")) {
    // An empty PATH entry traditionally means the current folder. Skipping it along with relative
    // ones keeps every result absolute, as StartOptions::executable requires.
    if (dir.empty() || dir[0] != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
    if (usable(candidate)) return candidate;
  }
  return base::Err("exec: {}: executable file not found in $PATH", base::Quote(name));
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  // The command name in parentheses may itself contain blanks and ")", so the search runs from the
  // end: in "42 (a) b) S 1" the last ")" is at index 8 and the state "S" at 10.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

base::Result<std::filesystem::path> CurrentExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Err("read /proc/self/exe: {}", ec.message());
  return p;
}

std::vector<std::string> CurrentArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a NUL, so empty ones survive: "prog\0-v\0\0" gives "prog", "-v" and
  // "".
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  // The list is empty when the file could not be read, and erasing begin() would then be
  // undefined.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace brindell::platform
