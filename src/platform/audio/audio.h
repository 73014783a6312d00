// The sound server as the meeting capture sees it: its sources and sinks
// with the server's defaults, one blocking record stream per source, and
// playback on a sink that returns once the sound has been heard. PulseAudio's
// client library serves it (PipeWire's pulse server answers it too); the
// capture logic above is tested on a fake of this interface.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::platform::audio {

// Interleaved little-endian signed PCM.
struct SampleFormat {
  int Rate = 0;
  int Channels = 0;
  int Bits = 0;  // 16, 24 or 32
  // Bytes of one sample frame across all channels.
  int BlockAlign() const { return Channels * (Bits / 8); }
};

// A source or a sink of the server.
struct Endpoint {
  std::string Name;         // the server's name for it, what a stream is opened on
  std::string Description;  // the name people read
  bool IsMonitor = false;   // sources: it hears what a sink plays
  std::string MonitorSource;  // sinks: the name of that source
};

struct ServerEndpoints {
  std::vector<Endpoint> Sources;
  std::vector<Endpoint> Sinks;
  std::string DefaultSource;  // "" when the server names none
  std::string DefaultSink;
};

// One piece of recorded sound.
struct Packet {
  std::string Data;
  bool Silent = false;  // the server marked it silence: Data's bytes mean nothing
};

class RecordStream {
 public:
  virtual ~RecordStream() = default;
  // Blocks for the next packet; an empty packet means none came within a
  // short wait, so a reader can look at its own state and read again.
  virtual base::Result<Packet> Read() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Every source and sink the server has now, with its defaults.
  virtual base::Result<ServerEndpoints> ListEndpoints(const base::Context& ctx) = 0;
  // Records the named source in format, a packet per fragment_ms. Errors are
  // the server's own text ("No such entity", "Connection refused").
  virtual base::Result<std::unique_ptr<RecordStream>> OpenRecord(const std::string& source, const SampleFormat& format,
                                                                 int fragment_ms) = 0;
  // Plays the whole blocks of data on the named sink ("" the default) and
  // returns once it has been played out. ctx is looked at before each write;
  // the final drain does not look at it.
  virtual base::Status Play(const base::Context& ctx, const std::string& sink, const SampleFormat& format,
                            std::string_view data) = 0;
};

// The PulseAudio client. Nothing connects until a call does; each call opens
// its own connection to the server the environment names (PULSE_SERVER) or
// the user's default one.
std::shared_ptr<Backend> NewPulseBackend();

}  // namespace brindell::platform::audio
