// The shell line, the environments and the foreground run of agent commands.
#include "service/work/octool/exec/shell.h"

#include "base/text/text.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

extern char** environ;

namespace brindell::service::work::octool {

namespace {

// Sets name=value in a list of "NAME=value" entries: the first entry of that
// exact name gets the value, else a new entry is appended.
void SetEnvEntry(std::vector<std::string>& entries, const std::string& name, const std::string& value) {
  for (auto& e : entries) {
    auto eq = e.find('=');
    // An entry without a name before "=" can't match, and stays in the list as it is.
    if (eq == std::string::npos || eq == 0) continue;
    if (std::string_view(e).substr(0, eq) == name) {
      e = name + "=" + value;
      return;
    }
  }
  entries.push_back(name + "=" + value);
}

// Keeps the last bytes of a stream within a bound, trimming in large steps.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit) : limit_(limit) {}
  // Runs on the reader's thread. Letting the text reach twice the limit means one erase pays for
  // at least limit_ new bytes, instead of moving the text on every chunk. With a limit of 4,
  // "abcdefgh" stays whole; adding "i" makes 9 bytes, so 5 go and "fghi" remains.
  void Append(std::string_view chunk) {
    std::lock_guard lock(mu_);
    text_.append(chunk);
    if (text_.size() > 2 * limit_) text_.erase(0, text_.size() - limit_);
  }
  // Append may leave up to twice the limit, so the exact cut happens here. The text may be moved
  // out, so call this once, after the last Append.
  std::string Take() {
    std::lock_guard lock(mu_);
    if (text_.size() <= limit_) return std::move(text_);
    return TailBytes(text_, limit_);
  }

 private:
  const std::size_t limit_;
  std::mutex mu_;  // guards text_
  std::string text_;
};

}  // namespace

const std::filesystem::path& ShellPath() {
  // Decided at the first call and kept for the life of the program.
  static const std::filesystem::path shell = access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  return shell;
}

std::vector<std::string> ShellArgs(const std::string& command) { return {"-c", command}; }

commandLine ShellCommandLine(const std::string& command, const commandSandbox* sandbox,
                             const std::optional<std::vector<std::string>>& env, const std::string& workdir,
                             const std::string& workspace, const EnvMap& toolEnv) {
  // Without a sandbox the line always carries an environment; with one, a missing env is passed on
  // for Wrap to deal with.
  if (sandbox == nullptr) return {ShellPath(), ShellArgs(command), env ? *env : inheritedEnvEntries()};
  return sandbox->Wrap(ShellPath(), ShellArgs(command), env, workdir, workspace, toolEnv);
}

int CommandExitCode(const platform::ExitStatus& status, bool ended_by_us) {
  // Must come first: a command we ended with SIGTERM would otherwise report 128 + 15 = 143.
  if (ended_by_us) return 1;
  if (status.signal != 0) return 128 + status.signal;
  return status.code;
}

EnvMap envListToMap(const std::vector<std::string_view>& entries) {
  EnvMap out;
  for (auto e : entries) {
    auto eq = e.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first "=" separates, so "C=a=b" gives C the value "a=b".
    out[std::string(e.substr(0, eq))] = std::string(e.substr(eq + 1));
  }
  return out;
}

EnvMap ProcessEnvMap() {
  std::vector<std::string_view> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return envListToMap(entries);
}

std::optional<std::vector<std::string>> mergedEnv(const EnvMap& base, const EnvMap& vars,
                                                  const std::vector<std::string>& unset) {
  std::vector<std::string> entries = inheritedEnvEntries();
  // Later layers win, so a name in both base and vars ends with the value from vars. The removal
  // below runs last and therefore also takes out names that vars has just set.
  for (const auto* layer : {&base, &vars}) {
    for (const auto& [name, value] : *layer) {
      if (!base::IsBlank(name)) SetEnvEntry(entries, name, value);
    }
  }
  if (!unset.empty()) {
    std::set<std::string, std::less<>> names(unset.begin(), unset.end());
    std::erase_if(entries, [&](const std::string& e) {
      auto eq = e.find('=');
      // Without "=" eq is npos, and the whole entry is compared as a name. Entries starting with
      // "=" are kept.
      return eq != 0 && names.count(std::string_view(e).substr(0, eq)) > 0;
    });
  }
  return entries;
}

EnvMap commandEnv(EnvMap snapshot, const EnvMap& base, const EnvMap& vars, const std::vector<std::string>& unset) {
  // An empty snapshot is how a failed one arrives. The fallback is our full environment, not the
  // reduced list mergedEnv starts from, so this view can hold names the command itself never gets.
  EnvMap view = snapshot.empty() ? ProcessEnvMap() : std::move(snapshot);
  for (const auto* layer : {&base, &vars}) {
    for (const auto& [name, value] : *layer) {
      if (!base::IsBlank(name)) view[name] = value;
    }
  }
  for (const auto& name : unset) view.erase(name);
  return view;
}

EnvMap snapshotLoginShellEnv(const base::Context& ctx, const std::string& workdir) {
  platform::CommandOptions options;
  options.timeout = kSnapshotTimeout;
  options.dir = workdir;
  // "-0" ends entries with a NUL byte instead of a line feed, so values that contain line feeds
  // stay in one piece.
  auto result = platform::RunCommand(ctx, ShellPath(), ShellArgs("env -0"), options);
  if (!result || !result->status.Success()) return {};
  // These are views into result->output, which has to outlive them until envListToMap copies.
  std::vector<std::string_view> pieces;
  std::string_view rest = result->output;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    // A last piece without its NUL is still taken: nul is then npos and substr runs to the end.
    auto piece = rest.substr(0, nul);
    if (!piece.empty()) pieces.push_back(piece);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return envListToMap(pieces);
}

namespace {

// FNV-1a over this program's environment entries, in their order.
std::uint64_t ProcessEnvFingerprint() {
  std::uint64_t h = 1469598103934665603ULL;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    for (const char* c = *e; *c != '\0'; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    // Without this mark the entries "AB" and "C" would hash like "A" and "BC".
    h = (h ^ 0xffU) * 1099511628211ULL;  // the end of one entry
  }
  return h;
}

}  // namespace

EnvMap shellEnvCache::Get(const base::Context& ctx, const std::string& workdir) {
  if (std::getenv("BASH_ENV") != nullptr) return take_(ctx, workdir);
  // Taken before the snapshot on purpose: if the environment changes meanwhile, the entry carries
  // the older fingerprint and the next call takes a new one.
  const std::uint64_t environment = ProcessEnvFingerprint();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(workdir);
    if (it != entries_.end() && it->second.environment == environment) return it->second.env;
  }
  // The lock is not held here, since a snapshot may last up to kSnapshotTimeout and would block
  // callers for other folders. Two callers that miss together both take one, and the later store
  // stays.
  EnvMap env = take_(ctx, workdir);
  if (env.empty()) return env;
  std::lock_guard lock(mu_);
  // Only a new folder can empty the full table: the 65th clears the other 64, while refreshing a
  // known one replaces just its entry.
  if (entries_.size() >= kMaxFolders && !entries_.contains(workdir)) entries_.clear();
  entries_[workdir] = Entry{.environment = environment, .env = env};
  return env;
}

// ---- OutputReader ----

OutputReader::OutputReader(int fd, std::function<void(std::string_view)> sink)
    : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), sink_(std::move(sink)) {
  // Started in the body, when the members Loop uses exist. std::thread throws std::system_error if
  // no thread can be had, which RunForeground catches. fd_ is only borrowed: its owner must keep
  // it open until Stop has returned.
  thread_ = std::thread([this] { Loop(); });
}

OutputReader::~OutputReader() { Stop(); }

void OutputReader::Loop() {
  std::string buf(32 << 10, '\0');
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the data, so Stop works even against a command that never ceases writing.
    // Bytes still in the pipe are then left unread.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      sink_(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // the end of the stream, or EIO from a terminal nobody holds any more
  }
  // Every way out of the loop passes here, so a waiter is woken after an error or a Stop too.
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

bool OutputReader::WaitFinished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return finished_; });
}

// Loop never reads the eventfd, so the wake-up stays pending even if it is written before the
// thread reaches poll. After the join the sink is not called again. Calling this from within the
// sink would make the thread join itself.
void OutputReader::Stop() {
  std::uint64_t one = 1;
  ssize_t unused = ::write(wake_.get(), &one, sizeof one);
  (void)unused;
  if (thread_.joinable()) thread_.join();
}

// ---- the foreground run ----

base::Result<ForegroundResult> RunForeground(const base::Context& ctx, const commandLine& line,
                                             const std::string& workdir,
                                             const std::optional<std::vector<std::string>>& env,
                                             std::chrono::seconds timeout) {
  platform::StartOptions o;
  o.executable = line.executable;
  o.args = line.args;
  o.env = line.env ? line.env : env;
  o.dir = workdir;
  o.std_out = platform::Stdio::Pipe();
  o.std_err = platform::Stdio::SameAsStdout();
  o.contained = line.contained;
  auto started = platform::StartProcess(std::move(o));
  // A shell that can't start is a normal result with -1, not an error.
  if (!started) return ForegroundResult{"", -1};
  std::shared_ptr<platform::Process> proc = *started;
  platform::UniqueFd out = proc->TakeStdout();
  // Declared before the reader, as is out, so both are destroyed after it: the reader's destructor
  // joins the thread that still uses them.
  TailBuffer text(kForegroundOutputLimit);
  std::optional<OutputReader> reader_slot;
  try {
    reader_slot.emplace(out.get(), [&text](std::string_view chunk) { text.Append(chunk); });
  } catch (const std::system_error& e) {
    // The command is already running at this point and must not be left behind when we return the
    // error.
    proc->CloseJob();
    return base::Err("cannot start the command's output reader: {}", e.what());
  }
  OutputReader& reader = *reader_slot;

  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout);
  // The reader empties the pipe during this wait; otherwise a command with much output would block
  // on a full pipe and never end.
  auto status = proc->Wait(run_ctx);
  cancel();
  bool ended_by_us = false;
  if (!status) {
    ended_by_us = true;
    (void)proc->SignalGroup(SIGTERM);
    // A fresh context, because the caller's may be the very one that has ended, which would leave
    // no grace at all.
    auto [grace_ctx, grace_cancel] = base::WithTimeout(base::Context(), kKillGrace);
    status = proc->Wait(grace_ctx);
    grace_cancel();
    if (!status) {
      proc->CloseJob();
      status = proc->Wait(base::Context());
    }
  }
  // The order matters. The wait lets the last output arrive, but gives up after kOutputDrainLimit
  // if some process still holds the pipe; Stop then joins the thread, so nothing is appended once
  // Take runs.
  reader.WaitFinished(std::chrono::steady_clock::now() + kOutputDrainLimit);
  reader.Stop();
  proc->CloseJob();
  ForegroundResult result;
  result.output = text.Take();
  result.exit_code = status ? CommandExitCode(*status, ended_by_us) : -1;
  return result;
}

std::string CapModelText(std::string text) {
  if (text.size() <= kModelTextLimit) return text;
  return TailBytes(text, kModelTextLimit);
}

std::string TailBytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Bytes of the form 10xxxxxx continue a character, so the start moves forward past them. The
  // result can thus be a few bytes shorter than max_bytes, never longer.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

}  // namespace brindell::service::work::octool
