/*
 * Takes a repair from the session lock to the installer's exit status, reaching lock, elevation,
 * signature check and installer through the members of RepairEnv. RunRepairPhase settles elevation
 * before it downloads, and verifies the file before it runs it. downloadFile repeats DownloadOnce,
 * which makes one HTTP transfer into a fresh file in a private folder. DefaultRepairEnv wires in
 * this host's implementations. Failures come back as returned errors; apart from unexpected lock
 * errors and an ended context they also produce an envfix.failed line.
 */
#include "envfix/repair.h"

#include "base/file.h"

#include "base/text/text.h"
#include "envfix/detached.h"
#include "envfix/vcruntime.h"
#include "logger/logger.h"
#include "net/client/client.h"
#include "platform/fs/lock.h"
#include "platform/process/process.h"
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brindell::envfix {

namespace fs = std::filesystem;

namespace {

class UnavailableVerifier : public SignatureVerifier {
 public:
  // The path is used only for the message and the file is not opened, so a file that does not
  // exist gets the same refusal.
  base::Status Verify(const fs::path& file) override {
    return base::Err("signature of {} cannot be verified: Authenticode verification is not available on this system",
                     file.string());
  }
};

class ProcessInstaller : public InstallerRunner {
 public:
  // A non-zero exit code is an outcome, not an error, because RunRepairPhase counts 1638 and 3010
  // as successes. An error means that the command could not be run or was ended by a signal, which
  // leaves no exit code to judge.
  base::Result<InstallerOutcome> Run(const base::Context& ctx, const fs::path& installer,
                                     const std::vector<std::string>& args) override {
    platform::CommandOptions o;
    o.combine_output = true;
    auto r = platform::RunCommand(ctx, installer, args, o);
    if (!r) return tl::unexpected(r.error());
    if (r->status.signal != 0) return base::Err("installer ended by {}", r->status.String());
    return InstallerOutcome{r->status.code, r->output};
  }
};

// On failure a partly written dest may remain; the next attempt or the end of downloadFile removes
// it.
base::Status DownloadOnce(net::Client& client, const std::string& url, const fs::path& dest) {
  std::error_code ec;
  // Mode 0600 takes effect only when open creates the file, so a leftover of an earlier attempt
  // goes first. This removes a symbolic link itself, not its target. On the first attempt there is
  // normally nothing to remove, so ec is not looked at.
  fs::remove(dest, ec);
  net::ClientRequest req;
  req.url = url;
  // The transfer has its own whole-request limit and does not follow the
  // phase's context: an installer download is never cut short midway.
  auto resp = client.Send(base::Context(), req);
  if (!resp) return tl::unexpected(resp.error());
  // Checked before dest is opened, so the body of an error page is never written there.
  if ((*resp)->status != 200) return base::Err("HTTP {}", (*resp)->status);
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(base::ErrnoError("open " + dest.string(), errno));
  char buf[64 * 1024];
  base::Status result;
  for (;;) {
    auto n = (*resp)->Body().Read(buf, sizeof buf);
    if (!n) {
      result = tl::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = base::WriteAll(fd, std::string_view(buf, *n)); !w) {
      result = w;
      break;
    }
  }
  // Both ways out of the loop, end of body and error, pass through this close. A failed close
  // counts as a failed download, since a delayed write error can surface here, but it does not
  // replace an earlier read or write error.
  if (::close(fd) != 0 && result) result = tl::unexpected(base::ErrnoError("close " + dest.string(), errno));
  return result;
}

// Removes the private folder with the installer when the phase returns.
struct RemoveOnExit {
  fs::path dir;
  // The error_code overload keeps the destructor from throwing; a failed removal does not change
  // the phase's result.
  ~RemoveOnExit() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

std::shared_ptr<SignatureVerifier> NewUnavailableSignatureVerifier() { return std::make_shared<UnavailableVerifier>(); }

std::shared_ptr<InstallerRunner> NewProcessInstallerRunner() { return std::make_shared<ProcessInstaller>(); }

// The name is captured by value because the returned function outlives this call. The platform's
// kLockHeldCode becomes kRepairInProgressCode, the code RunRepairPhase tests for; other errors
// pass through unchanged.
std::function<base::Result<std::shared_ptr<void>>()> NamedRepairLock(std::string name) {
  return [name]() -> base::Result<std::shared_ptr<void>> {
    auto lock = platform::TryAcquireNamedLock(name);
    if (!lock) {
      if (base::Is(lock.error(), platform::kLockHeldCode)) {
        return tl::unexpected(base::Error("repair already in progress", std::string(kRepairInProgressCode)));
      }
      return tl::unexpected(lock.error());
    }
    // The type-erased pointer still knows how to destroy the lock, so the caller can hold it
    // without knowing its type.
    return std::shared_ptr<void>(std::move(*lock));
  };
}

// Members not set here, such as the download address, the 30 minute limit and the empty temp_dir,
// keep their defaults from RepairEnv.
RepairEnv DefaultRepairEnv() {
  RepairEnv env;
  VCRuntimeProbes probes = DefaultVCRuntimeProbes();
  env.applicable = probes.applicable;
  env.platform = probes.platform;
  env.acquire_lock = NamedRepairLock(std::string(kRepairLockName));
  env.installed_value = RegistryInstalledValue(platform::NewFileRegistry());
  env.is_elevated = [] { return IsProcessElevated(); };
  env.relaunch_elevated = [](const std::vector<std::string>& extra) { return RelaunchCurrentProcessElevated(extra); };
  // Background threads still run: end at once, as the logger's Fatal does,
  // without static destructors under them.
  env.exit_process = [](int status) {
    // _Exit need not flush stdio buffers, so pending output is written first.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.verifier = NewUnavailableSignatureVerifier();
  env.installer = NewProcessInstallerRunner();
  return env;
}

base::Status downloadFile(const RepairEnv& env, const std::string& url, const fs::path& dest) {
  net::ClientOptions options;
  // The limit counts for each attempt by itself: 30 minutes become 1,800,000 ms, and three
  // attempts may take three times that plus the pauses.
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(env.download_timeout);
  net::Client client(options);
  // Only the last attempt's error reaches the caller; the earlier ones are just logged.
  base::Error last("download failed");
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    auto s = DownloadOnce(client, url, dest);
    if (s) return {};
    last = s.error();
    if (attempt < kDownloadAttempts) {
      logger::Warnf("[环境修复] 下载失败，第 {}/{} 次重试: {}", attempt, kDownloadAttempts, last.message());
      if (env.sleep) env.sleep(std::chrono::seconds(2));
    }
  }
  std::error_code ec;
  // No further attempt will clear a partial file, so it is removed here.
  fs::remove(dest, ec);
  return base::WrapErr(last, "重试 {} 次后下载仍失败: {}", kDownloadAttempts);
}

base::Status RunRepairPhase(const base::Context& ctx, const std::vector<Writer>& writers) {
  return RunRepairPhase(DefaultRepairEnv(), ctx, writers);
}

base::Status RunRepairPhase(const RepairEnv& env, const base::Context& ctx, const std::vector<Writer>& writers) {
  auto fail = [&](const base::Error& err) {
    WriteLines(writers, "envfix.failed", base::Json{{"error", err.message()}});
  };

  // 1. One repair per login session.
  std::shared_ptr<void> lock;
  // Held in a local so that every return releases it. It is declared before the folder's cleanup
  // and therefore destroyed after it, so the folder is dealt with before another repair can take
  // the lock. A null acquire_lock runs the phase unlocked.
  if (env.acquire_lock) {
    auto held = env.acquire_lock();
    if (!held) {
      if (base::Is(held.error(), kRepairInProgressCode)) {
        WriteLines(writers, "envfix.failed", base::Json{{"error", "已有环境修复任务正在执行"}});
        return base::Err(base::Error("repair already in progress", std::string(kRepairInProgressCode)));
      }
      return base::WrapErr(held.error(), "repair lock: {}");
    }
    lock = std::move(*held);
  }

  // 2-3. The registry only colours the log: the phase always installs.
  WriteLines(writers, "envfix.checking");
  if (!env.applicable) {
    base::Error err(NotApplicableText(env.platform));
    fail(err);
    return base::Err(err);
  }
  // The result has three layers: a failed read, an absent value and the number itself. A failed
  // read or a 1 logs a warning; an absent value or another number logs nothing.
  if (env.installed_value) {
    auto v = env.installed_value();
    if (!v) {
      logger::Warnf("[环境修复] 检测 VC++ 运行库注册表时出错，将继续尝试安装: {}", v.error().message());
    } else if (v->has_value() && **v == 1) {
      logger::Warnf("[环境修复] 注册表显示已安装 VC14，但核心 DLL 无法加载，将尝试修复安装");
    }
  }

  // 4-5. Elevation through a relaunch of this program.
  auto elevated = env.is_elevated ? env.is_elevated() : base::Result<bool>(false);
  // A null is_elevated counts as not elevated and leads to the relaunch, whereas a failed query
  // ends the phase.
  if (!elevated) {
    fail(elevated.error());
    return base::WrapErr(elevated.error(), "无法判断管理员权限: {}");
  }
  if (!*elevated) {
    logger::Infof("[环境修复] 当前非管理员权限，请求 UAC 提权后重启");
    WriteLines(writers, "envfix.requestingElevation");
    // The elevated copy takes the lock itself; holding it here while the copy
    // starts would make the copy find its own parent's repair in progress.
    lock.reset();
    auto s = env.relaunch_elevated ? env.relaunch_elevated({std::string(kElevatedRelaunchFlag)})
                                   : base::Status(base::Err("elevated relaunch is not available"));
    if (!s) {
      fail(s.error());
      return base::WrapErr(s.error(), "提权启动失败: {}");
    }
    // The default exit_process does not return. If it is null or returns, the phase reports
    // success here although the install is left to the elevated copy.
    if (env.exit_process) env.exit_process(0);
    return {};
  }

  // 6-8. Download into a folder only this user can reach.
  if (auto s = ctx.Err(); !s) return s;
  logger::Infof("[环境修复] 开始下载: {}", env.download_url);
  WriteLines(writers, "envfix.downloading", base::Json{{"url", env.download_url}});
  auto dir = MakePrivateTempDir("brindell-vcredist-", env.temp_dir);
  if (!dir) {
    auto err = base::Wrap(dir.error(), "下载失败: {}");
    fail(err);
    return base::Err(err);
  }
  RemoveOnExit cleanup{*dir};
  const fs::path installer = *dir / std::string(kInstallerFileName);
  // The context is not watched during the attempts or the pauses, so a cancellation in that time
  // is noticed only at the check that follows.
  if (auto s = downloadFile(env, env.download_url, installer); !s) {
    auto err = base::Wrap(s.error(), "下载失败: {}");
    fail(err);
    return base::Err(err);
  }

  // 9-10. Nothing downloaded runs before its signature is checked.
  if (auto s = ctx.Err(); !s) return s;
  {
    // A null verifier counts as a refusal, so leaving it out cannot skip the check.
    base::Status verified = env.verifier ? env.verifier->Verify(installer)
                                         : base::Status(base::Err("no signature verifier for {}", installer.string()));
    if (!verified) {
      fail(verified.error());
      return verified;
    }
  }

  // 11-13. The silent install and its outcome.
  logger::Infof("[环境修复] 开始静默安装: {} /install /quiet /norestart", installer.string());
  WriteLines(writers, "envfix.installing");
  base::Result<InstallerOutcome> ran =
      env.installer ? env.installer->Run(ctx, installer, {"/install", "/quiet", "/norestart"})
                    : base::Result<InstallerOutcome>(base::Err("no installer runner"));
  if (!ran) {
    auto err = base::Wrap(ran.error(), "安装失败: {}");
    fail(err);
    return base::Err(err);
  }
  if (!base::TrimSpace(ran->output).empty()) logger::Infof("[环境修复] 安装器输出: {}", ran->output);
  switch (ran->exit_code) {
    case 0:
      logger::Infof("[环境修复] 安装完成");
      WriteLines(writers, "envfix.complete");
      return {};
    case 1638:
      logger::Infof("[环境修复] 已满足运行库要求（退出码 {}）", ran->exit_code);
      WriteLines(writers, "envfix.alreadySatisfied");
      return {};
    case 3010:
      logger::Infof("[环境修复] 安装成功，需重启后生效（退出码 {}）", ran->exit_code);
      WriteLines(writers, "envfix.rebootRequired");
      return {};
    // Other statuses fail: 1603 gives "安装失败: exit status 1603" in both the line and the returned
    // error.
    default: {
      auto err = base::Wrap(base::Error(fmt::format("exit status {}", ran->exit_code)), "安装失败: {}");
      fail(err);
      return base::Err(err);
    }
  }
}

}  // namespace brindell::envfix
