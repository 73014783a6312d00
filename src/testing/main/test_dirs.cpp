/*
 * Turns a path relative to the running test binary into absolute text, worked out once per
 * distinct argument and kept in a locked map.
 */
#include "test_dirs.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace brindell::testkit {

const char* BesideExecutable(const char* relative) {
  static std::mutex mu;  // guards made
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mu);
  auto [it, fresh] = made.try_emplace(relative);
  if (fresh) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // For a binary /b/bin/t, "../tools" gives /b/bin/../tools, which normalises to /b/tools.
    it->second = (self.parent_path() / relative).lexically_normal().string();
  }
  // Map nodes do not move on insertion and entries are not changed or erased, so the pointer
  // outlasts the lock.
  return it->second.c_str();
}

}  // namespace brindell::testkit
