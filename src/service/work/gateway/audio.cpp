/*
 * Turns one audio clip into text by running the whisper program on it. The clip is checked first,
 * then written into a fresh temporary folder that also receives the transcript, and the text is
 * read back from there once the program has ended well. A guard object owns the folder, so success
 * and every failure after its creation remove the clip and the transcript alike.
 */
#include "service/work/gateway/audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "platform/process/process.h"

namespace brindell::service::work::gateway {

namespace {

// Removes the folder and all in it when the transcription returns, whatever the path.
class scopedTempDir {
 public:
  // Takes over a folder that already exists, and must be the only owner: a copy would delete the
  // folder while the other object still uses it, hence the deleted copy operations.
  explicit scopedTempDir(std::string path) : path_(std::move(path)) {}
  ~scopedTempDir() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program; a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scopedTempDir(const scopedTempDir&) = delete;
  scopedTempDir& operator=(const scopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Status writePrivateFile(const std::string& path, std::string_view data) {
  // O_EXCL refuses a name that already exists, links included, mode 0600 keeps the clip to this
  // user, and O_CLOEXEC stops started programs from inheriting the descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err("open {}: {}", path, std::generic_category().message(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // One write may take only part of the data, so the loop goes on from done; a call interrupted
    // by a signal is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Err("write {}: {}", path, std::generic_category().message(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // A late write error can surface only at close, so its result decides success too.
  if (::close(fd) != 0) return base::Err("close {}: {}", path, std::generic_category().message(errno));
  return base::Ok();
}

}  // namespace

base::Result<std::string> whisperCLITranscriber::Transcribe(const base::Context& ctx,
                                                            const std::optional<audioClip>& clip) {
  if (base::IsBlank(bin)) return base::Err("missing whisper binary");
  if (!clip) return base::Err("missing audio");
  if (clip->Data.size() < kMinTranscribeBytes) return base::Err("audio too small to transcribe");
  // Matched without regard to case or outer spaces, so " MP3 " gives ".mp3"; the error below
  // quotes the format as it came.
  const std::string format = base::ToLowerASCII(base::TrimSpace(clip->Format));
  std::string ext;
  if (format == "mp3") {
    ext = ".mp3";
  } else if (format == "wav") {
    ext = ".wav";
  } else {
    return base::Err("unsupported audio transcription format: {}", clip->Format);
  }

  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Err("create audio transcription temp dir: {}", ec.message());
  std::string tmpl = (tmp / "zuduvozu-audio-transcription-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself and creates the folder for this user only, so tmpl
  // holds the real path just after this call. The guard is made only on success, when there is a
  // folder to own.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Err("create audio transcription temp dir: {}", std::generic_category().message(errno));
  }
  scopedTempDir dir(tmpl);

  const std::string input = dir.path() + "/audio" + ext;
  if (auto st = writePrivateFile(input, clip->Data); !st) {
    return base::WrapErr(st.error(), "write audio transcription input: {}");
  }

  // Whisper names its output after the input, so "audio.mp3" yields "audio.txt" in the same
  // folder, the name read below. Half precision is turned off, as it is not supported on a CPU.
  const std::vector<std::string> args = {input,        "--output_format", "txt",   "--output_dir",
                                         dir.path(),   "--task",          "transcribe", "--fp16",
                                         "False"};
  platform::CommandOptions opts;
  opts.combine_output = true;
  auto run = platform::RunCommand(ctx, bin, args, opts);
  if (!run) {
    return base::WrapErr(run.error(), "transcribe audio with whisper: {} ()");
  }
  // The program ran but reported failure; its combined output goes into the message, for example
  // "exit status 1 ()" when it printed nothing.
  if (!run->status.Success()) {
    return base::Err("transcribe audio with whisper: {} ({})", run->status.String(), base::TrimSpace(run->output));
  }

  const std::string outPath = dir.path() + "/audio.txt";
  std::ifstream in(outPath, std::ios::binary);
  if (!in) return base::Err("read audio transcription output: open {}: no such file", outPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Err("read audio transcription output: read {} failed", outPath);
  std::string transcript = base::TrimmedCopy(text);
  // Silence can give a file with nothing but white space, which is reported as an error so that
  // callers never get a blank transcript.
  if (transcript.empty()) return base::Err("empty audio transcript");
  return transcript;
}

// PATH is searched once, here; the transcriber keeps the path found. Callers must check for
// nullptr, which means that there is no speech to text.
std::shared_ptr<audioTranscriber> newDefaultAudioTranscriber() {
  auto path = platform::LookPath("whisper");
  if (!path) return nullptr;
  return std::make_shared<whisperCLITranscriber>(path->string());
}

}  // namespace brindell::service::work::gateway
