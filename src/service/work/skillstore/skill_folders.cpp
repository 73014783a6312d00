/*
 * Moves skill folders by rename, falling back to copy and delete when source and target lie on
 * different file systems. MoveWithRetry repeats Move with growing waits, while ParkReplaced makes
 * a single Move into the skill's trash folder. The optional hooks in moves_ replace the rename and
 * the sleep.
 */
#include "service/work/skillstore/skill_folders.h"

#include "base/file.h"
#include "base/text/time.h"
#include "config/paths.h"
#include "service/work/workspace/work_folders.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <thread>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

constexpr int kRemoveTries = 9;
constexpr auto kRemoveWaitStep = std::chrono::milliseconds(75);

base::Error RenameError(const std::string& from, const std::string& to, const std::error_code& ec) {
  return base::Error(fmt::format("rename {} {}: {}", from, to, ec.message()));
}

}  // namespace

workSkillFolders::workSkillFolders(std::string data_dir, workSkillMoves moves)
    : dataDir_(std::move(data_dir)), moves_(std::move(moves)) {}

std::string workSkillFolders::TrashFolder(std::string_view id) const {
  return config::JoinPath(config::JoinPath(workStoreDir(dataDir_), "skill-trash"), std::string(id));
}

base::Status workSkillFolders::Move(const std::string& from, const std::string& to) const {
  std::error_code ec;
  if (moves_.Rename) {
    ec = moves_.Rename(from, to);
  } else {
    fs::rename(from, to, ec);
  }
  if (!ec) return base::Ok();
  // Only EXDEV, a rename across file systems, leads to the copy; other errors are returned at
  // once.
  if (ec.value() != EXDEV) return base::Err(RenameError(from, to, ec));

  // Another file system: the copy lands beside the target under a name no
  // scan reads as the skill, and appears whole by one rename.
  const fs::path target(to);
  std::mt19937_64 rng(std::random_device{}());
  // For a target "skills/weather" this is "skills/.weather.moving-" plus 16 hex digits. Sharing
  // the target's parent lets the final step be a plain rename, and the random part keeps it apart
  // from leftovers.
  const fs::path temp = target.parent_path() / fmt::format(".{}.moving-{:016x}", target.filename().string(), rng());
  std::error_code copy_ec;
  // Links are copied as links, so the copy doesn't pull in what they point to.
  fs::copy(from, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copy_ec);
  if (!copy_ec) fs::rename(temp, target, copy_ec);
  // The source is still untouched here, so dropping the partial copy loses nothing.
  if (copy_ec) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return base::Err("move {} {}: {}", from, to, copy_ec.message());
  }
  if (fs::remove_all(from, ec); ec) {
    return base::Err("move {} {}: remove the source: {}", from, to, ec.message());
  }
  return base::Ok();
}

base::Status workSkillFolders::MoveWithRetry(const std::string& from, const std::string& to) const {
  base::Status st = Move(from, to);
  // The first try is above, so retry runs from 1 to 8 with waits of 75, 150, up to 600 ms: 75 * 36
  // = 2700 ms. Any error is retried, whatever its cause.
  for (int retry = 1; !st && retry < kRemoveTries; ++retry) {
    const auto wait = kRemoveWaitStep * retry;
    if (moves_.Wait) {
      moves_.Wait(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    st = Move(from, to);
  }
  return st;
}

base::Result<std::string> workSkillFolders::ParkReplaced(const WorkSkillRecord& record) const {
  const std::string trash =
      config::JoinPath(TrashFolder(record.ID), fmt::format("replace-{}", base::Time::Now().UnixNano()));
  // Creates only the parent, as the rename itself brings the last folder into being.
  if (auto st = base::MakeDirs(fs::path(trash).parent_path(), 0750); !st) return tl::unexpected(st.error());
  if (auto st = Move(record.Path, trash); !st) return tl::unexpected(st.error());
  return trash;
}

}  // namespace brindell::service::work
