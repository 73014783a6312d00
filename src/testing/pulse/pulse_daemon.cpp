/*
 * Runs a private pulseaudio process for tests. Start writes a script into the temporary folder,
 * launches the daemon on it, polls its socket until a connection succeeds and only then sets
 * PULSE_SERVER for this process. Run hands the same address to each client tool in that tool's own
 * environment, and ToneFile and PlayFile are built on Run. The daemon's output is collected by a
 * callback into a buffer shared with Log, which Start quotes when the daemon does not come up. The
 * destructor takes the steps back in reverse: variable first, then process.
 */
#include "testing/pulse/pulse_daemon.h"

#include "base/sync/context.h"
#include "testing/common/wait.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brindell::testkit {
namespace {

namespace fs = std::filesystem;

// A successful connect shows that something is listening on the socket; the connection is closed
// at once and no data is sent.
bool Connectable(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is never copied over, so the path stays
  // null-terminated. On Linux sun_path has 108 bytes, which leaves 107 for the path.
  socket_path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> PulseDaemon::Missing() {
  if (platform::LookPath("pulseaudio")) return std::nullopt;
  return std::string("the pulseaudio program is not installed (Debian package pulseaudio)");
}

// From its creation d owns all that is set up, so every early return below runs the destructor,
// which also stops a daemon already launched.
base::Result<std::unique_ptr<PulseDaemon>> PulseDaemon::Start() {
  auto exe = platform::LookPath("pulseaudio");
  if (!exe) return tl::unexpected(exe.error());
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  const fs::path root = d->dir_.path();
  for (const char* sub : {"run", "state", "home", "config"}) fs::create_directories(root / sub);
  const std::string socket_path = (root / "run" / "native").string();
  d->server_ = "unix:" + socket_path;

  // The protocol module comes last: once its socket answers, every device
  // and default above it is in place.
  {
    // The inner block closes the stream, so the script is flushed before the daemon reads it.
    // Order matters within it too: the remapped source names the feed sink's monitor as its
    // master, and the defaults name devices loaded above them. auth-anonymous=1 lets clients in
    // without a cookie.
    std::ofstream script(root / "daemon.pa");
    // ".fail": a line that does not load ends the daemon, and Start says why.
    script << ".fail\n"
           << fmt::format("load-module module-null-sink sink_name={} sink_properties=\"device.description='{}'\"\n",
                          kMicFeedSink, kMicFeedDescription)
           << fmt::format("load-module module-null-sink sink_name={} sink_properties=\"device.description='{}'\"\n",
                          kSpeakerSink, kSpeakerDescription)
           << fmt::format("load-module module-remap-source source_name={} master={}.monitor "
                          "source_properties=\"device.description='{}'\"\n",
                          kMicSource, kMicFeedSink, kMicDescription)
           << fmt::format("set-default-sink {}\nset-default-source {}\n", kSpeakerSink, kMicSource)
           << fmt::format("load-module module-native-protocol-unix socket={} auth-anonymous=1\n", socket_path);
    if (!script) return base::Err("write the daemon script in {}", root.string());
  }

  platform::StartOptions opts;
  opts.executable = *exe;
  // -n skips the default script and -F loads ours. Without daemonizing, the daemon stays the child
  // that proc_ watches and signals, and the idle time of -1 keeps it alive while no client is
  // connected.
  opts.args = {"-n", "--daemonize=no", "--system=no", "--use-pid-file=no", "--exit-idle-time=-1",
               "--realtime=no", "--high-priority=no", "--log-target=stderr", "--log-level=notice",
               "-F", (root / "daemon.pa").string()};
  opts.env = std::vector<std::string>{
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + (root / "home").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "PULSE_RUNTIME_PATH=" + (root / "run" / "pulse").string(),
      "PULSE_STATE_PATH=" + (root / "state" / "pulse").string(),
  };
  opts.dir = root;
  // The callback holds its own shared references to the buffer and the mutex, not a pointer to d,
  // so it stays valid whatever the lifetime of the object.
  opts.std_out = platform::Stdio::Writer([log = d->log_, mu = d->log_mu_](std::string_view data) {
    std::lock_guard lock(*mu);
    log->append(data);
  });
  opts.std_err = platform::Stdio::SameAsStdout();
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) return tl::unexpected(proc.error());
  d->proc_ = std::move(*proc);

  // The wait also ends when the process has exited, so a script that fails to load is reported
  // without using up the 30 seconds. That is why ready alone is no proof of a start and Running is
  // asked again below.
  bool ready = Eventually(
      [&] { return !d->proc_->Running() || Connectable(socket_path); }, std::chrono::seconds(30),
      std::chrono::milliseconds(20));
  if (!ready || !d->proc_->Running()) {
    return base::Err("pulseaudio did not start: {}", d->Log());
  }
  d->env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", d->server_);
  return d;
}

PulseDaemon::~PulseDaemon() {
  // PULSE_SERVER is put back before the daemon goes away. proc_ is null when Start returned before
  // the launch, and then there is nothing to stop.
  env_.reset();
  if (!proc_) return;
  (void)proc_->Signal(SIGTERM);
  // SIGTERM gets up to ten seconds to work; CloseJob is the fallback when Wait does not succeed.
  // The members go after this body, with dir_ last because it is declared first.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  if (!proc_->Wait(ctx)) proc_->CloseJob();
}

std::string PulseDaemon::Log() const {
  // The output callback may be appending on another thread, so the text is copied under the lock.
  std::lock_guard lock(*log_mu_);
  return *log_;
}

// Fails in three ways: the tool is not found, it cannot be run, or it ends without success. Only
// the last error carries the command line, status and output.
base::Status PulseDaemon::Run(const std::string& tool, const std::vector<std::string>& args,
                              std::chrono::seconds timeout) const {
  auto exe = platform::LookPath(tool);
  if (!exe) return tl::unexpected(exe.error());
  platform::CommandOptions opts;
  opts.timeout = timeout;
  opts.combine_output = true;
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir_.path() / "home").string(),
                               "PULSE_SERVER=" + server_};
  opts.env = env;
  auto r = platform::RunCommand(base::Context(), *exe, args, opts);
  if (!r) return tl::unexpected(r.error());
  if (!r->status.Success()) return base::Err("{} {}: {}: {}", tool, fmt::join(args, " "), r->status.String(), r->output);
  return base::Ok();
}

base::Result<std::string> PulseDaemon::ToneFile(const std::string& name, int hz, double seconds,
                                                double amplitude) const {
  // For 440 Hz, 0.5 seconds and amplitude 0.1 the effects read "synth 0.5 sine 440 vol 0.1", which
  // gives 8000 samples. sox takes the file type from the extension of name, so name needs one,
  // such as .wav.
  std::string path = dir_ / name;
  // No dither: a quiet tone must stay as quiet as asked.
  auto st = Run("sox", {"-D", "-n", "-r", "16000", "-c", "1", "-b", "16", path, "synth", fmt::format("{}", seconds),
                        "sine", fmt::format("{}", hz), "vol", fmt::format("{}", amplitude)});
  if (!st) return tl::unexpected(st.error());
  return path;
}

// paplay returns once the sound has played, so the sound has to fit within Run's default timeout
// of 60 seconds.
base::Status PulseDaemon::PlayFile(const std::string& sink, const std::string& path) const {
  return Run("paplay", {"--device=" + sink, path});
}

}  // namespace brindell::testkit
