#include "ota/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/error/errno_detail.h"
#include "base/file.h"
#include "base/signature.h"
#include "base/text/text.h"
#include "config/build_values.h"
#include "ota/updater.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "zip/extract.h"

namespace brindell::ota {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// What the sweep gets to finish before the folders are exchanged.
constexpr auto kAfterSweepPause = 200ms;
constexpr auto kSweptGoneLimit = 5s;
constexpr auto kPollInterval = 50ms;

std::shared_ptr<logger::Logger> LogOf(const ApplyDeps& deps) { return deps.log ? deps.log : logger::ProcessLogger(); }

// The path made absolute and clean; the error of the file system otherwise.
base::Result<fs::path> CleanAbsolute(const std::string& p) {
  if (p.empty()) return base::Err("empty path");
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return base::Err(base::ErrnoError(p, ec.value()));
  fs::path clean = abs.lexically_normal();
  if (clean.has_parent_path() && clean.filename().empty()) clean = clean.parent_path();
  return clean;
}

base::Status MustExist(const fs::path& p, const char* what) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return base::WrapErr(base::ErrnoError(fmt::format("stat {}", p.string()), errno), "{}: {}", what);
  }
  return base::Ok();
}

// Copies src to dst (created or truncated with mode) and flushes it to disk.
base::Status CopyFileSynced(const fs::path& src, const fs::path& dst, mode_t mode) {
  platform::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::Err(base::ErrnoError(fmt::format("open {}", src.string()), errno));
  platform::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return base::Err(base::ErrnoError(fmt::format("create {}", dst.string()), errno));
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError(fmt::format("read {}", src.string()), errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Err(base::ErrnoError(fmt::format("write {}", dst.string()), errno));
      off += w;
    }
  }
  if (::fsync(out.get()) != 0) return base::Err(base::ErrnoError(fmt::format("sync {}", dst.string()), errno));
  if (::close(out.release()) != 0) return base::Err(base::ErrnoError(fmt::format("close {}", dst.string()), errno));
  return base::Ok();
}

base::Status Exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return base::Err(base::ErrnoError(fmt::format("exchange {} with {}", a.string(), b.string()), errno));
  }
  return base::Ok();
}

base::Status StartDetached(const fs::path& exe, std::vector<std::string> args) {
  platform::StartOptions o;
  o.executable = exe;
  o.args = std::move(args);
  o.detached = true;
  auto p = platform::StartProcess(std::move(o));
  if (!p) return base::Err(p.error());
  return base::Ok();
}

// The test seam: the helper stops itself at the named step and stays there
// until it is continued or killed.
void StopAt(const ApplyDeps& deps, const char* step) {
  if (deps.stop_at_step != step) return;
  LogOf(deps)->Warn("ota apply stopped at a test step", {{"step", step}});
  ::raise(SIGSTOP);
}

// The folders of one apply: the program folder, and beside it the helper's
// private working folder with the package copy and the unpacked new folder.
struct Layout {
  fs::path target;   // the executable
  fs::path program;  // its folder
  fs::path work;     // private (0700): "package" and "new"
  fs::path Package() const { return work / "package"; }
  fs::path Staged() const { return work / "new"; }
};

base::Result<Layout> LayoutFor(const std::string& target) {
  auto t = CleanAbsolute(target);
  if (!t) return base::WrapErr(t.error(), "normalize target path: {}");
  Layout l;
  l.target = *t;
  l.program = t->parent_path();
  if (l.program == l.program.root_path()) {
    return base::Err("normalize target path: {} is not inside a program folder", t->string());
  }
  l.work = l.program.parent_path() / ("." + l.program.filename().string() + ".ota-apply");
  return l;
}

void RemoveWork(const Layout& l, logger::Logger& log) {
  std::error_code ec;
  fs::remove_all(l.work, ec);
  if (ec) log.Warn("failed to remove the update working folder", {{"path", l.work.string()}, {"error", ec.message()}});
}

// Checks the folder's file system can exchange two folders atomically, so
// that a file system without it fails the apply before anything is ended.
base::Status ProbeExchange(const Layout& l) {
  const fs::path a = l.work / "probe-a";
  const fs::path b = l.work / "probe-b";
  for (const fs::path& p : {a, b}) {
    if (::mkdir(p.c_str(), 0700) != 0) return base::Err(base::ErrnoError(fmt::format("mkdir {}", p.string()), errno));
  }
  auto st = Exchange(a, b);
  ::rmdir(a.c_str());
  ::rmdir(b.c_str());
  if (!st) {
    return base::WrapErr(st.error(), "the file system of {} cannot exchange folders atomically: {}",
                         l.program.parent_path().string());
  }
  return base::Ok();
}

// Everything that can fail before the target is ended: the private package
// copy, its check, the unpacked folder and the executable in it.
base::Status PrepareSteps(const Layout& l, const fs::path& installer, const std::string& sha256,
                          const ApplyDeps& deps) {
  if (::mkdir(l.work.c_str(), 0700) != 0) {
    return base::WrapErr(base::ErrnoError(fmt::format("mkdir {}", l.work.string()), errno), "staging folder: {}");
  }
  // The copy is the file that gets checked and unpacked: the original may be
  // writable by someone who could swap it in between.
  if (auto st = CopyFileSynced(installer, l.Package(), 0600); !st) return base::WrapErr(st.error(), "copy package: {}");
  const fs::path signature = installer.string() + kSignatureSuffix;
  if (::access(signature.c_str(), F_OK) == 0) {
    if (auto st = CopyFileSynced(signature, l.Package().string() + kSignatureSuffix, 0600); !st) {
      return base::WrapErr(st.error(), "copy package signature: {}");
    }
  }
  StopAt(deps, kStepAfterCopy);
  if (auto st = VerifyPackageSignature(l.Package().string(), sha256); !st) return st;
  if (auto st = ProbeExchange(l); !st) return st;

  zip::ZipExtractOptions o;
  o.accept_tar = true;
  o.keep_inner_links = true;
  o.strip_tar_top_folder = true;
  o.before_entry = [&deps](int k, int n) -> base::Status {
    if (k == n / 2 + 1) StopAt(deps, kStepMidUnpack);
    return base::Ok();
  };
  auto n = zip::ExtractZipArchive(l.Package().string(), l.Staged().string(), o);
  if (!n) return base::WrapErr(n.error().error, "unpack package: {}");

  const fs::path exe = l.Staged() / l.target.filename();
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return base::Err("package holds no executable {}", l.target.filename().string());
  }
  return base::Ok();
}

base::Result<Layout> Prepare(const std::string& target, const std::string& installer, const std::string& sha256,
                             const ApplyDeps& deps) {
  auto l = LayoutFor(target);
  if (!l) return tl::unexpected(l.error());
  auto inst = CleanAbsolute(installer);
  if (!inst) return base::WrapErr(inst.error(), "normalize installer path: {}");
  if (auto st = MustExist(*inst, "installer file"); !st) return tl::unexpected(st.error());
  auto log = LogOf(deps);
  // Leftovers of an apply that was stopped part-way.
  std::error_code ec;
  fs::remove_all(l->work, ec);
  if (ec) {
    return base::WrapErr(base::ErrnoError(l->work.string(), ec.value()), "remove leftovers of an earlier update: {}");
  }
  if (auto st = PrepareSteps(*l, *inst, sha256, deps); !st) {
    RemoveWork(*l, *log);
    return tl::unexpected(st.error());
  }
  return l;
}

// The real user of a process; nullopt when it cannot be read.
std::optional<uid_t> RealUidOf(pid_t pid) {
  auto status = base::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = status->c_str() + at + 5;
  while (*p == ' ' || *p == '\t') ++p;
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(p, status->c_str() + status->size(), uid);
  if (ec != std::errc() || end == p) return std::nullopt;
  return uid;
}

// The processes of the target that belong to the user this helper runs for:
// an update asked for by one user never ends another user's program.
base::Result<std::vector<pid_t>> OwnProcessesWithImagePath(const std::string& path, pid_t spare) {
  auto all = platform::ProcessesWithImagePath(path, {spare});
  if (!all) return tl::unexpected(all.error());
  std::vector<pid_t> own;
  for (pid_t pid : *all) {
    if (RealUidOf(pid) == ::getuid()) own.push_back(pid);
  }
  return own;
}

bool AllGone(const std::vector<pid_t>& pids) {
  return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return platform::ProcessRunning(p); });
}

void WaitGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!AllGone(pids) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
}

// Asks every process of the target to quit, then ends what is left. Returns
// whether any process of the target was running.
base::Result<bool> EndTarget(const Layout& l, pid_t spare, const ApplyDeps& deps) {
  auto log = LogOf(deps);
  struct stat st {};
  if (::stat(l.target.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::WrapErr(base::ErrnoError(l.target.string(), errno), "stat target: {}");
  }
  auto running = OwnProcessesWithImagePath(l.target.string(), spare);
  if (!running) return tl::unexpected(running.error());
  if (running->empty()) return false;
  for (pid_t pid : *running) {
    log->Info("asking the process holding the target exe to quit", {{"pid", pid}});
    ::kill(pid, SIGTERM);
  }
  WaitGone(*running, deps.quit_wait);
  std::vector<pid_t> ended;
  auto swept = platform::TerminateOwnProcessesWithImagePath(l.target.string(), {spare}, &ended);
  for (pid_t pid : ended) log->Info("已结束占用目标 exe 的进程", {{"pid", pid}});
  if (!swept) return tl::unexpected(swept.error());
  WaitGone(ended, kSweptGoneLimit);
  std::this_thread::sleep_for(kAfterSweepPause);
  return true;
}

// Puts the unpacked folder in place and starts the new target; the old
// folder goes afterwards. A new target that cannot start gets the old folder back.
base::Status Install(const Layout& l, const ApplyDeps& deps) {
  auto log = LogOf(deps);
  StopAt(deps, kStepBeforeExchange);
  if (auto st = Exchange(l.Staged(), l.program); !st) return base::WrapErr(st.error(), "install the new version: {}");
  StopAt(deps, kStepAfterExchange);
  if (auto st = StartDetached(l.target, {kOtaUpdateFlag}); !st) {
    auto back = Exchange(l.Staged(), l.program);
    if (!back) log->Error("failed to put the old version back", {{"error", back.error().message()}});
    return base::WrapErr(st.error(), "start the new version: {}");
  }
  log->Info("started the new version", {{"target", l.target.string()}});
  RemoveWork(l, *log);
  return base::Ok();
}

}  // namespace

bool IsAccessDenied(const base::Error& err) { return base::HasErrno(err, EACCES, EPERM); }

base::Status RunElevatedAndWait(const fs::path& exe, const std::vector<std::string>& args) {
  auto elevated = platform::IsProcessElevated();
  if (!elevated) return tl::unexpected(elevated.error());
  fs::path program = exe;
  std::vector<std::string> argv = args;
  if (!*elevated) {
    program = platform::kPkexecPath;
    argv.insert(argv.begin(), exe.string());
  }
  platform::CommandOptions o;
  o.timeout = kElevatedStepLimit;
  auto r = platform::RunCommand(base::Context(), program, argv, o);
  if (!r) return tl::unexpected(r.error());
  if (!r->status.Success()) {
    std::string why = std::string(base::TrimSpace(r->error_output));
    if (why.empty()) why = r->status.String();
    return base::Err("{}", why);
  }
  return base::Ok();
}

namespace {

std::optional<std::string> KeyBytes(const std::string& hex) {
  if (hex.size() != 2 * base::kEd25519KeySize) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

}  // namespace

namespace {

base::Status checkPackageSignature(const std::string& package, const std::string& sha256, const std::string& key_hex) {
  auto refuse = [](const std::string& why) { return base::Err("package signature check failed: {}", why); };
  if (sha256.empty()) return refuse("no sha256 digest was given");
  if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return refuse("the sha256 digest is not 64 hexadecimal digits");
  }
  auto got = base::Sha256File(package);
  if (!got) return base::WrapErr(got.error(), "package signature check failed: {}");
  if (*got != base::ToLowerASCII(sha256)) return refuse(fmt::format("sha256 {} is not the expected {}", *got, sha256));

  const std::string sig_path = package + kSignatureSuffix;
  struct stat st {};
  if (::stat(sig_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return refuse(fmt::format("the package has no signature {}", sig_path));
    return base::WrapErr(base::ErrnoError(sig_path, errno), "package signature check failed: {}");
  }
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(base::kEd25519SignatureSize)) {
    return refuse(fmt::format("{} is not a {}-byte signature", sig_path, base::kEd25519SignatureSize));
  }
  auto sig = base::ReadFile(sig_path);
  if (!sig) return base::WrapErr(sig.error(), "package signature check failed: {}");
  auto key = KeyBytes(key_hex);
  if (!key) return refuse("the built-in update signing key is not 64 hexadecimal digits");
  if (auto ok = base::VerifyEd25519File(*key, package, *sig); !ok) {
    return refuse(fmt::format("the package is not signed by this program's publisher ({})", ok.error().message()));
  }
  return base::Ok();
}

}  // namespace

base::Status VerifyPackageSignature(const std::string& package, const std::string& sha256) {
  const std::string key_hex = config::GetBuildValues().UpdatePublicKey;
  if (key_hex.empty()) {
    return base::Err(base::Error(fmt::format("package signature check failed: {}", kNoUpdateKeyMessage),
                                 kUpdateNoSigningKeyCode));
  }
  base::Status ok = checkPackageSignature(package, sha256, key_hex);
  if (!ok) return base::Err(ok.error().WithCode(kUpdateUnverifiedCode));
  return ok;
}

namespace {

// The executable the elevated exchange runs from: the installed program
// when root owns it and no one else may change it, else this helper. A
// file the user could swap is run as root only when nothing better exists.
fs::path ElevatedExe(const Layout& l) {
  struct stat st {};
  if (::stat(l.target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0) {
    return l.target;
  }
  auto self = platform::CurrentExecutable();
  return self ? *self : l.target;
}

// The apply of a program folder this user cannot change: the helper checks
// the package, ends this user's processes of the target, has an elevated
// copy of itself exchange the folders (and nothing else), and starts the
// program again itself, as the user who asked.
base::Status ApplyThroughElevatedExchange(const Layout& l, const fs::path& installer, const std::string& sha256,
                                          pid_t spare, const base::Error& denied, const ApplyDeps& deps) {
  auto log = LogOf(deps);
  // Refused here, a bad package ends nothing; the elevated step checks its own copy again.
  if (auto st = VerifyPackageSignature(installer.string(), sha256); !st) return st;
  auto ended = EndTarget(l, spare, deps);
  if (!ended) return tl::unexpected(ended.error());
  const std::vector<std::string> args = {"ota",      "apply",          "--exchange-only", "--target", l.target.string(),
                                         "--package", installer.string(), "--sha256",        sha256};
  log->Warn("the program folder cannot be changed by this user; asking for administrator rights to exchange it",
            {{"error", denied.message()}});
  if (auto st = deps.launcher(ElevatedExe(l), args); !st) {
    if (*ended && !StartDetached(l.target, {})) log->Error("failed to start the old version");
    return base::Err(
        base::Error(fmt::format("{}; elevated exchange failed: {}", denied.message(), st.error().message()))
            .WithCause(denied));
  }
  if (auto st = StartDetached(l.target, {kOtaUpdateFlag}); !st) {
    return base::WrapErr(st.error(), "start the new version: {}");
  }
  log->Info("started the new version", {{"target", l.target.string()}});
  return base::Ok();
}

}  // namespace

base::Status SpawnOtaApplyDetached(const std::string& self, const std::string& target, const std::string& package,
                                   const std::string& sha256, const std::string& temp_dir, const ApplyDeps& deps) {
  auto exe = CleanAbsolute(self);
  if (!exe) return base::WrapErr(exe.error(), "resolve self exe: {}");
  const std::vector<std::string> args = {"ota",   "apply",    "--target", target,       "--package",
                                         package, "--sha256", sha256,     "--temp-dir", temp_dir};
  (void)deps;
  // The helper copy goes to the user's own temporary folder: a failure there
  // is the user's to mend, and never worth running the apply as root.
  if (temp_dir.empty()) return base::Err("temp dir: no temp folder is configured");
  if (auto st = base::MakeDirs(temp_dir, 0755); !st) return base::Err(base::Wrap(st.error(), "temp dir: {}"));

  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path copy = fs::path(temp_dir) / fmt::format("brindell_ota_apply_{}_{}", ::getpid(), now_ns);
  if (auto st = CopyFileSynced(*exe, copy, 0755); !st) return base::Err(base::Wrap(st.error(), "copy ota helper: {}"));
  ::chmod(copy.c_str(), 0755);
  if (auto st = StartDetached(copy, args); !st) {
    ::unlink(copy.c_str());
    return base::Err(st.error());
  }
  return base::Ok();
}

base::Status KillProcessesAndStartInstaller(const std::string& target, const std::string& installer,
                                            const std::string& sha256, pid_t spare, const ApplyDeps& deps) {
  auto log = LogOf(deps);
  auto l = Prepare(target, installer, sha256, deps);
  if (!l) {
    if (!IsAccessDenied(l.error())) return tl::unexpected(l.error());
    auto elevated = deps.is_elevated ? deps.is_elevated() : platform::IsProcessElevated();
    if (!elevated) {
      return base::Err(base::Error(fmt::format("{} (elevation check: {})", l.error().message(),
                                               elevated.error().message()))
                           .WithCause(l.error()));
    }
    if (*elevated) return tl::unexpected(l.error());
    auto layout = LayoutFor(target);
    auto inst = CleanAbsolute(installer);
    if (!layout || !inst) return tl::unexpected(l.error());
    return ApplyThroughElevatedExchange(*layout, *inst, sha256, spare, l.error(), deps);
  }
  auto ended = EndTarget(*l, spare, deps);
  base::Status st = ended ? Install(*l, deps) : base::Status(tl::unexpected(ended.error()));
  if (st) return st;
  // The user is not left without the program that was running.
  if (!ended || *ended) {
    log->Error("update failed; starting the old version again", {{"error", st.error().message()}});
    if (auto again = StartDetached(l->target, {}); !again) {
      log->Error("failed to start the old version", {{"error", again.error().message()}});
    }
  }
  RemoveWork(*l, *log);
  return st;
}

base::Status StartInstaller(const std::string& installer, const std::string& target, const std::string& sha256,
                            const ApplyDeps& deps) {
  auto l = Prepare(target, installer, sha256, deps);
  if (!l) return tl::unexpected(l.error());
  auto st = Install(*l, deps);
  if (!st) RemoveWork(*l, *LogOf(deps));
  return st;
}

base::Status ExchangeProgramFolder(const std::string& target, const std::string& installer, const std::string& sha256,
                                   const ApplyDeps& deps) {
  auto l = Prepare(target, installer, sha256, deps);
  if (!l) return tl::unexpected(l.error());
  auto log = LogOf(deps);
  StopAt(deps, kStepBeforeExchange);
  if (auto st = Exchange(l->Staged(), l->program); !st) {
    RemoveWork(*l, *log);
    return base::WrapErr(st.error(), "install the new version: {}");
  }
  log->Info("exchanged the program folder", {{"target", l->target.string()}});
  RemoveWork(*l, *log);
  return base::Ok();
}

base::Status Updater::UpdateAndRestart(const base::Context& ctx, const std::string& package,
                                       const std::string& sha256) const {
  if (auto st = ctx.Err(); !st) return st;
  log_->Info("starting OTA installer apply", {{"update_file", package}});
  auto self = platform::CurrentExecutable();
  if (!self) return base::WrapErr(self.error(), "failed to get current executable path: {}");
  auto exe = CleanAbsolute(self->string());
  if (!exe) return base::WrapErr(exe.error(), "resolve current executable path: {}");
  auto pkg = CleanAbsolute(package);
  if (!pkg) return base::WrapErr(pkg.error(), "resolve update file path: {}");
  ApplyDeps deps;
  deps.log = log_;
  if (auto st = SpawnOtaApplyDetached(exe->string(), exe->string(), pkg->string(), sha256, TempDir(), deps); !st) {
    return st;
  }
  log_->Info("started OTA apply helper", {{"target", exe->string()}, {"installer", pkg->string()}});
  return base::Ok();
}

}  // namespace brindell::ota
