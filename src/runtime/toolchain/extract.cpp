// ExtractZIP: the runtime's ZIP extractor with the installer's modes (0750
// for files and folders, never the archive's, so no setuid, setgid or sticky
// bit can arrive) and the installer's own messages for refused entries.
#include "zip/extract.h"
#include "base/text/text.h"
#include "runtime/toolchain/toolchain.h"

namespace brindell::runtime::toolchain {

base::Status ExtractZIP(const std::string& archive, const std::string& dest) {
  zip::ZipExtractOptions options;
  options.create_folder_entries = true;
  options.dir_mode = 0750;
  options.keep_entry_mode = false;
  options.file_mode = 0750;
  auto extracted = zip::ExtractZipArchive(archive, dest, options);
  if (extracted) return base::Ok();
  const zip::ZipExtractError& e = extracted.error();
  switch (e.unsafe) {
    case zip::ZipUnsafe::kNone:
      break;
    case zip::ZipUnsafe::kLeavesDestination:
    case zip::ZipUnsafe::kNoName:
      return base::Err("toolchain ZIP contains an unsafe path");
    case zip::ZipUnsafe::kThroughLink:
      return base::Err("toolchain ZIP path escapes destination");
    case zip::ZipUnsafe::kSymbolicLink:
    case zip::ZipUnsafe::kLinkLeaves:
      return base::Err("toolchain ZIP cannot contain symbolic links");
    case zip::ZipUnsafe::kHardLink:
      return base::Err("toolchain ZIP cannot contain links");
    case zip::ZipUnsafe::kSpecial:
      return base::Err("toolchain ZIP entry {} is neither a file nor a folder", base::Quote(e.entry));
  }
  return tl::unexpected(e.error);
}

}  // namespace brindell::runtime::toolchain
