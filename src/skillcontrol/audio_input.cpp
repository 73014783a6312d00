#include "skillcontrol/audio_input.h"

#include "base/file.h"
#include "base/text/text.h"
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brindell::skillcontrol {

closeOnEOFReader::~closeOnEOFReader() { close(); }

void closeOnEOFReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<std::size_t> closeOnEOFReader::Read(char* buf, std::size_t n) {
  if (fd_ < 0) return std::size_t{0};
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::unexpected(base::ErrnoError("read audio input", errno));
    // A zero-byte read asks nothing of the file and says nothing of its end.
    if (got == 0 && n > 0) close();
    return static_cast<std::size_t>(got);
  }
}

base::Result<std::unique_ptr<closeOnEOFReader>> openAudioInput(const std::string& path) {
  auto fd = base::OpenBoundedRegularFile(path, kAudioInputLimit);
  if (!fd) return tl::unexpected(fd.error());
  return std::make_unique<closeOnEOFReader>(*fd);
}

bool isTemporaryAudioInput(const std::filesystem::path& path, const std::filesystem::path& tmp_dir) {
  // Dot elements are refused, not resolved: the system would resolve them
  // through links that a resolution by text does not see.
  const std::filesystem::path& file = path;
  if (file.empty() || tmp_dir.empty() || !file.is_absolute() || file.lexically_normal() != file) return false;
  const std::string name = file.filename().string();
  if (name.size() < kAudioInputPrefix.size() + kAudioInputSuffix.size() || !base::HasPrefix(name, kAudioInputPrefix) ||
      !base::HasSuffix(name, kAudioInputSuffix)) {
    return false;
  }
  // The folders are compared as written: a link on the way is not taken for the folder it names.
  std::filesystem::path dir = tmp_dir.lexically_normal();
  if (dir.has_filename() == false && dir != dir.root_path()) dir = dir.parent_path();
  if (file.parent_path() != dir) return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

void removeAudioInput(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec || !isTemporaryAudioInput(path, tmp)) {
    logger::ProcessLogger()->Warn("cleanup_input ignored for a file that is not a temporary audio input",
                                  {{"path", path}});
    return;
  }
  ::unlink(path.c_str());
}

}  // namespace brindell::skillcontrol
