// A private PulseAudio daemon for tests that capture and play real sound: it
// runs from a temporary folder (its own runtime and state folders, no system
// or user configuration), has two null sinks and a microphone made from one
// of them, and points this process's PULSE_SERVER at it while the object
// lives. Link it only into test binaries; testkit::PulseTest
// (pulse_fixture.h) is the fixture that starts it.
#pragma once

#include "base/error/error.h"
#include "platform/process/process.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::testkit {

class PulseDaemon {
 public:
  // The default sink: what the program plays to and hears through its monitor.
  static constexpr const char* kSpeakerSink = "brindell_speaker";
  // A sink whose monitor is remapped into the microphone: play here to speak into it.
  static constexpr const char* kMicFeedSink = "brindell_mic_feed";
  // The default source, the only one that is not a monitor.
  static constexpr const char* kMicSource = "brindell_mic";
  static constexpr const char* kSpeakerDescription = "Test Speaker";
  static constexpr const char* kMicFeedDescription = "Test Mic Feed";
  static constexpr const char* kMicDescription = "Test Microphone";

  // Why the daemon cannot run here (its program is not installed); nullopt when it can.
  static std::optional<std::string> Missing();
  // Starts the daemon and waits until it answers; the error carries its log.
  static base::Result<std::unique_ptr<PulseDaemon>> Start();
  // Asks the daemon to end, then ends its process group.
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<socket>".
  const std::string& Server() const { return server_; }
  // The daemon's output so far.
  std::string Log() const;
  // Runs a PulseAudio client tool (pactl, paplay, ...) against the daemon;
  // the error says how it failed, with its output.
  base::Status Run(const std::string& tool, const std::vector<std::string>& args,
                   std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // Writes a 16 kHz mono 16-bit WAV file of a sine tone (sox); returns its path.
  base::Result<std::string> ToneFile(const std::string& name, int hz, double seconds, double amplitude) const;
  // Plays a sound file on a sink to its end (paplay).
  base::Status PlayFile(const std::string& sink, const std::string& path) const;

 private:
  PulseDaemon() = default;

  TempDir dir_;
  std::string server_;
  std::shared_ptr<platform::Process> proc_;
  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> log_mu_ = std::make_shared<std::mutex>();
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace brindell::testkit
