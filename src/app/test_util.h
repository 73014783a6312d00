// Helpers of the companion-application tests: a private temporary folder,
// files and scripts written into it, and a manifest for the host.
#pragma once

#include "base/file.h"
#include "manifest/platform.h"
#include "manifest/records.h"
#include "testing/common/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brindell::app::testutil {

namespace fs = std::filesystem;

// mkdtemp makes it 0700, so scripts in it may be run.
using TempDir = ::brindell::testkit::TempDir;

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  if (!base::MakeDirs(fs::path(path).parent_path())) std::abort();
  if (!base::WriteFileAtomic(path, data, mode)) std::abort();
}

// A manifest with one version for this host.
inline manifest::AppManifest HostManifest(const std::string& name, const std::string& url, const std::string& sha,
                                          const std::string& executable) {
  manifest::AppManifest m;
  m.name = name;
  m.display_name = manifest::LocalizedText{{"en", name}};
  manifest::AppVersion v;
  v.version = "1.0.0";
  v.downloads.model_scope = url;
  v.sha_256 = sha;
  v.executable = executable;
  auto p = manifest::CurrentPlatform();
  manifest::AppArchitecture a;
  a.os = p.os;
  a.arch = p.arch;
  a.versions = std::vector<manifest::AppVersion>{v};
  m.architectures = std::vector<manifest::AppArchitecture>{a};
  return m;
}

}  // namespace brindell::app::testutil
