// A llama.cpp build laid out in a runtimes folder as a package install
// leaves it, for the tests of the llama.cpp runtime and of the inference
// manager above it: fake-llama-server (one file) or a real build folder
// copied whole, links kept.
//
//   auto pkg = brindell::testkit::InstallLlamaPackage(dir / "runtimes", fake, p.os, p.arch, "cpu");
#pragma once

#include <filesystem>
#include <string>

namespace brindell::testkit {

struct InstalledLlamaPackage {
  std::filesystem::path root;     // the runtimes folder
  std::filesystem::path install;  // <root>/llama.cpp/<os>/<arch>/<vendor>/<version>
  std::filesystem::path exe;      // its llama-server
};

// Copies source (a file, installed as "llama-server", or a folder's
// entries) into the install folder of version for that platform and vendor.
inline InstalledLlamaPackage InstallLlamaPackage(const std::filesystem::path& root,
                                                 const std::filesystem::path& source, const std::string& os,
                                                 const std::string& arch, const std::string& vendor,
                                                 const std::string& version = "b100") {
  namespace fs = std::filesystem;
  InstalledLlamaPackage out;
  out.root = root;
  out.install = root / "llama.cpp" / os / arch / vendor / version;
  fs::create_directories(out.install);
  if (fs::is_directory(source)) {
    for (const auto& e : fs::directory_iterator(source)) {
      fs::copy(e.path(), out.install / e.path().filename(), fs::copy_options::copy_symlinks);
    }
  } else {
    fs::copy_file(source, out.install / "llama-server");
  }
  out.exe = out.install / "llama-server";
  return out;
}

}  // namespace brindell::testkit
