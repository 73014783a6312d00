/*
 * Collects the inodes of Unix sockets from /proc/net/unix, then matches this process's descriptor
 * links against them.
 */
#include "testing/common/descriptors.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace brindell::testkit {

OpenDescriptors CountOpenDescriptors() {
  // /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path.
  std::set<std::string> unix_inodes;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    // Stops at the seventh field, Inode; the path after it may be absent.
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    unix_inodes.insert(field);
  }
  OpenDescriptors out;
  // The iterator's own descriptor is counted too, so compare two counts.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++out.all;
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // "socket:[<inode>]"
    if (ec || target.rfind("socket:[", 0) != 0 || target.size() < 10) continue;
    // "socket:[123]" has 12 characters, so substr(8, 3) gives "123".
    if (unix_inodes.count(target.substr(8, target.size() - 9)) > 0) ++out.unix_sockets;
  }
  return out;
}

}  // namespace brindell::testkit
