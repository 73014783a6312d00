#include "platform/process/process_util.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "platform/process/process_internal.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace brindell::platform {

namespace {

namespace fs = std::filesystem;

std::string QuoteWindowsArg(const std::string& a) {
  if (a.empty()) return "\"\"";
  bool blanks = a.find_first_of(" \t") != std::string::npos;
  bool specials = a.find_first_of("\"\\") != std::string::npos;
  if (!specials) return blanks ? "\"" + a + "\"" : a;
  std::string out;
  if (blanks) out += '"';
  std::size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  if (blanks) {
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

// A process as /proc shows it.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  std::string comm;
};

std::optional<ProcEntry> ReadStat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  e.comm = line.substr(open + 1, close - open - 1);
  auto fields = base::Fields(std::string_view(line).substr(close + 1));
  // state ppid pgrp ...
  if (fields.size() < 3) return std::nullopt;
  e.ppid = base::ParseInt<pid_t>(fields[1]).value_or(0);
  e.pgid = base::ParseInt<pid_t>(fields[2]).value_or(0);
  return e;
}

// The ids of every process, walked from /proc.
base::Result<std::vector<pid_t>> ListPids() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return base::WrapErr(base::ErrnoError("open /proc", errno), "process enumeration: {}");
  std::vector<pid_t> pids;
  errno = 0;
  while (dirent* e = readdir(d)) {
    auto v = base::ParseInt<pid_t>(e->d_name);
    if (v && *v > 0) pids.push_back(*v);
  }
  int err = errno;
  closedir(d);
  if (err != 0) return base::WrapErr(base::ErrnoError("read /proc", err), "process enumeration: {}");
  return pids;
}

// The executable of a process (Linux marks a replaced file " (deleted)"); nullopt when unreadable.
std::optional<std::string> ImagePath(pid_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (base::HasSuffix(s, kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

// The file name the process was started as, for processes whose executable link is closed to us.
std::optional<std::string> Argv0Name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string argv0;
  if (!in || !std::getline(in, argv0, '\0') || argv0.empty()) return std::nullopt;
  return fs::path(argv0).filename().string();
}

std::string CleanAbsolute(const std::string& p, bool* ok) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec || p.empty()) {
    *ok = false;
    return {};
  }
  *ok = true;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Matches a process's executable against path as given and as resolved
// through symbolic links (the kernel reports the resolved one).
class ImageMatcher {
 public:
  explicit ImageMatcher(const std::string& path) : given_(path) {
    std::error_code ec;
    auto c = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (!ec) canonical_ = c.string();
  }
  bool Matches(const std::string& image) const {
    return PathsEqual(image, given_) || (!canonical_.empty() && PathsEqual(image, canonical_));
  }

 private:
  std::string given_;
  std::string canonical_;
};

}  // namespace

std::string JoinArgsForShellExecute(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteWindowsArg(args[i]);
  }
  return out;
}

bool PathsEqual(const std::string& a, const std::string& b) {
  bool ok_a = false;
  bool ok_b = false;
  std::string ca = CleanAbsolute(a, &ok_a);
  std::string cb = CleanAbsolute(b, &ok_b);
  return ok_a && ok_b && ca == cb;
}

void KillProcessTree(pid_t pid) {
  if (pid < 2 || pid == getpid()) return;
  auto self = getpid();
  std::set<pid_t> tree{pid};
  // Stop the members first so none can start new children while the tree is
  // collected; then kill them all (SIGKILL also ends stopped processes).
  kill(pid, SIGSTOP);
  for (int round = 0; round < 8; ++round) {
    auto pids = ListPids();
    if (!pids) break;
    std::map<pid_t, pid_t> parent;
    for (pid_t p : *pids) {
      if (auto e = ReadStat(p)) parent[p] = e->ppid;
    }
    std::size_t before = tree.size();
    bool grew = true;
    while (grew) {
      grew = false;
      for (auto [p, pp] : parent) {
        if (p != self && tree.count(pp) != 0 && tree.insert(p).second) {
          kill(p, SIGSTOP);
          grew = true;
        }
      }
    }
    if (tree.size() == before) break;
  }
  auto root = ReadStat(pid);
  for (pid_t p : tree) kill(p, SIGKILL);
  if (root && root->pgid == pid && getpgrp() != pid) kill(-pid, SIGKILL);
}

namespace {

// The real user id of a process from its status file; nullopt when unreadable.
std::optional<uid_t> RealUid(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (!base::HasPrefix(line, "Uid:")) continue;
    auto fields = base::Fields(std::string_view(line).substr(4));
    if (fields.empty()) return std::nullopt;
    auto v = base::ParseInt<uid_t>(fields[0]);
    if (!v) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

// The processes running path that a sweep may touch: never this program,
// the excluded ids or our job keepers (forks of this program that guard its
// running jobs).
base::Result<std::vector<pid_t>> MatchingPids(const std::string& path, const std::set<pid_t>& exclude,
                                              bool own_only) {
  auto pids = ListPids();
  if (!pids) return tl::unexpected(pids.error());
  ImageMatcher matcher(path);
  pid_t self = getpid();
  std::vector<pid_t> out;
  for (pid_t pid : *pids) {
    if (pid == self || exclude.count(pid) != 0) continue;
    auto image = ImagePath(pid);
    if (!image || !matcher.Matches(*image)) continue;
    if (own_only && RealUid(pid) != getuid()) continue;
    if (internal::IsJobKeeper(pid)) continue;
    out.push_back(pid);
  }
  return out;
}

base::Status TerminateMatching(const std::string& path, const std::set<pid_t>& exclude, std::vector<pid_t>* ended,
                               bool own_only) {
  auto pids = MatchingPids(path, exclude, own_only);
  if (!pids) return tl::unexpected(pids.error());
  for (pid_t pid : *pids) {
    if (kill(pid, SIGKILL) < 0) {
      if (errno == ESRCH) continue;  // ended on its own meanwhile
      return base::WrapErr(base::ErrnoError("kill", errno), "terminate pid {} holding {}: {}", pid, path);
    }
    if (ended != nullptr) ended->push_back(pid);
  }
  return {};
}

}  // namespace

base::Status TerminateProcessesWithImagePath(const std::string& path, const std::set<pid_t>& exclude,
                                             std::vector<pid_t>* ended) {
  return TerminateMatching(path, exclude, ended, false);
}

base::Status TerminateOwnProcessesWithImagePath(const std::string& path, const std::set<pid_t>& exclude,
                                                std::vector<pid_t>* ended) {
  return TerminateMatching(path, exclude, ended, true);
}

base::Result<std::vector<pid_t>> ProcessesWithImagePath(const std::string& path, const std::set<pid_t>& exclude) {
  return MatchingPids(path, exclude, false);
}

base::Result<bool> ProcessWithImagePathExists(const std::string& path) {
  auto pids = ListPids();
  if (!pids) return tl::unexpected(pids.error());
  ImageMatcher matcher(path);
  for (pid_t pid : *pids) {
    auto image = ImagePath(pid);
    if (image && matcher.Matches(*image)) return true;
  }
  return false;
}

base::Result<bool> ProcessByNameExists(const std::string& name) {
  std::string want(base::TrimSpace(name));
  if (want.empty()) return false;
  auto pids = ListPids();
  if (!pids) return tl::unexpected(pids.error());
  for (pid_t pid : *pids) {
    std::optional<std::string> file;
    if (auto image = ImagePath(pid)) {
      file = fs::path(*image).filename().string();
    } else {
      file = Argv0Name(pid);
    }
    if (file && *file == want) return true;
  }
  return false;
}

}  // namespace brindell::platform
