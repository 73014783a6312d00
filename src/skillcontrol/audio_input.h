// The audio file a transcription reads: opened as a reader that closes the
// file as soon as it has been read to its end, and the removal of the
// temporary input that the skill command made for audio read from standard
// input. Only such a temporary file is ever removed on a caller's word.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::skillcontrol {

// The temporary input's name: "brindell-audio-input-" + anything + ".pcm".
inline constexpr std::string_view kAudioInputPrefix = "brindell-audio-input-";
inline constexpr std::string_view kAudioInputSuffix = ".pcm";

// A stream of bytes read in order.
class audioReader {
 public:
  virtual ~audioReader() = default;
  // Up to n bytes into buf; 0 means the end of the stream.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Passes every read to the file and closes it (a close error is ignored)
// as soon as a read reports the end; later reads report the end again.
class closeOnEOFReader final : public audioReader {
 public:
  explicit closeOnEOFReader(int fd) : fd_(fd) {}
  ~closeOnEOFReader() override;
  closeOnEOFReader(const closeOnEOFReader&) = delete;
  closeOnEOFReader& operator=(const closeOnEOFReader&) = delete;

  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  bool closed() const { return fd_ < 0; }

 private:
  void close();
  int fd_;
};

// The most bytes of an audio file a transcription reads.
inline constexpr std::uint64_t kAudioInputLimit = 256u << 20;

// The regular file at path, of at most kAudioInputLimit bytes, opened for
// reading without waiting on what lies there (base::OpenBoundedRegularFile:
// a FIFO or a device is refused, never read); the system's error ("open
// <path>: No such file or directory") otherwise.
base::Result<std::unique_ptr<closeOnEOFReader>> openAudioInput(const std::string& path);

// True iff path is absolute and written without dot elements, names a
// regular file (not a link) directly in tmp_dir, and has the temporary
// input's name; nothing is followed.
bool isTemporaryAudioInput(const std::filesystem::path& path, const std::filesystem::path& tmp_dir);

// Deletes path when it is a temporary input of the system's temporary
// folder (a failed deletion is ignored); any other path stays where it is
// and the request's wish is dropped with a warning.
void removeAudioInput(const std::string& path);

}  // namespace brindell::skillcontrol
