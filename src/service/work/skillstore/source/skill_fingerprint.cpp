/*
 * Reduces a skill folder to one digest that depends on its contents and not on where it lies, so a
 * staged copy can be compared with its source. SkillFolderFingerprint first walks the tree and
 * collects relative paths, refusing links, special files and trees beyond the bounds. It then
 * sorts them and feeds one record for each entry into an outer SHA-256, with HashFile supplying
 * the size and digest of each file. An error at any step gives no fingerprint, never a partial
 * one.
 */
#include "service/work/skillstore/source/skill_fingerprint.h"

#include "base/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

struct Item {
  std::string rel;
  bool dir = false;
};

// The digest of one plain file, opened without following a link, and its size.
base::Result<std::pair<std::string, std::uintmax_t>> HashFile(const fs::path& path, std::uintmax_t budget) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that took the file's place after the walk.
  // The type is then checked on the descriptor, so what is checked is what is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Err("read {}: {}", path.string(), std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Err("{} is not a plain file", path.string());
  base::Sha256 sha;
  std::array<char, 64 * 1024> buf{};
  std::uintmax_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err("read {}: {}", path.string(), std::strerror(errno));
    if (n == 0) break;
    size += static_cast<std::uintmax_t>(n);
    // Counts the bytes really read, so a file that grows meanwhile is still bounded. Reaching the
    // budget exactly is allowed.
    if (size > budget) return base::Err("skill folder holds more than {} bytes", kSkillFingerprintMaxBytes);
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return std::make_pair(sha.FinalHex(), size);
}

}  // namespace

base::Result<std::string> SkillFolderFingerprint(const fs::path& folder) {
  std::error_code ec;
  // Looks at the folder itself, not through a link, so a linked folder is refused below.
  const fs::file_status top = fs::symlink_status(folder, ec);
  if (ec) return base::Err("skill folder {}: {}", folder.string(), ec.message());
  if (fs::is_symlink(top)) return base::Err("skill folder {} is a link", folder.string());
  if (!fs::is_directory(top)) return base::Err("skill folder {} is not a folder", folder.string());

  std::vector<Item> items;
  // The default options report a subfolder that cannot be opened as an error instead of skipping
  // it. That ends the loop through ec and is returned after it.
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (items.size() >= kSkillFingerprintMaxEntries) {
      return base::Err("skill folder holds more than {} entries", kSkillFingerprintMaxEntries);
    }
    // Direct children have depth 0, so entries at depths 0 to 31 pass and one at 32 is refused.
    if (it.depth() >= kSkillFingerprintMaxDepth) return base::Err("skill folder is nested too deep");
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec) return base::Err("skill folder entry {}: {}", it->path().string(), sec.message());
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    if (fs::is_symlink(st)) return base::Err("skill folder holds a link: {}", rel);
    if (fs::is_directory(st)) {
      items.push_back({rel, true});
    } else if (fs::is_regular_file(st)) {
      items.push_back({rel, false});
    } else {
      return base::Err("skill folder holds something other than files and folders: {}", rel);
    }
  }
  if (ec) return base::Err("list skill folder {}: {}", folder.string(), ec.message());
  // The walk's order is unspecified; without the sort, equal folders could give different digests.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.rel < b.rel; });

  base::Sha256 sha;
  std::uintmax_t total = 0;
  for (const Item& item : items) {
    // Each record ends in a NUL, which no file name holds.
    if (item.dir) {
      sha.Update("d\t" + item.rel + std::string(1, '\0'));
      continue;
    }
    const fs::path path = folder / item.rel;
    // Each file gets what the earlier ones left: after 60 MiB of files, the next may hold 4 MiB.
    auto hashed = HashFile(path, kSkillFingerprintMaxBytes - total);
    if (!hashed) return tl::unexpected(hashed.error());
    total += hashed->second;
    struct stat st {};
    // Any one of the three execute bits gives "x". The other mode bits, owner and times do not
    // enter the record, so changing them keeps the fingerprint.
    const bool exec = ::lstat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
    sha.Update("f\t" + item.rel + "\t" + (exec ? "x" : "-") + "\t" + std::to_string(hashed->second) + "\t" +
               hashed->first + std::string(1, '\0'));
  }
  return "sha256:" + sha.FinalHex();
}

}  // namespace brindell::service::work
