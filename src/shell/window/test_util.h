// Helpers shared by the shell's tests: a private HOME and configuration
// file per test, and a window that only remembers what it was told.
#pragma once

#include "config/loader.h"
#include "shell/window/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::shell::testkit {

// Points HOME at a fresh folder for the object's life, then puts the old value back and deletes
// the folder. HOME belongs to the whole process, so two of these must end in reverse order of
// their making, and no other thread should be reading the environment meanwhile.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brindell-shell-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the mutable string. gtest's
    // fatal assertions cannot be used in a constructor, so failure aborts.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "home");
    // Left empty when HOME was unset, so the destructor can tell that from a HOME set to an empty
    // string and unset it again.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // Names the file without creating it; a test that needs one writes it.
  std::filesystem::path config_path() const { return root_ / "config.yaml"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_home_;
};

// Its methods change fields and counters but fire no events: a test that wants kMoved or
// kMaximised handled calls Fire itself.
class FakeWindow : public Window {
 public:
  void Show() override { visible = true; ++shows; }
  void Hide() override { visible = false; }
  void Restore() override { minimised = false; ++restores; }
  void Focus() override { ++focuses; }
  void Maximise() override { maximised = true; ++maximises; }
  void Size(std::int64_t* w, std::int64_t* h) const override {
    *w = width;
    *h = height;
  }
  void Position(std::int64_t* px, std::int64_t* py) const override {
    *px = x;
    *py = y;
  }
  bool IsMaximised() const override { return maximised; }
  bool IsMinimised() const override { return minimised; }
  bool IsVisible() const override { return visible; }
  std::uintptr_t NativeHandle() const override { return native; }
  IconHandle CreateIcon(std::string_view png, IconSize size) override {
    std::lock_guard lock(mu);
    if (fail_icon_at >= 0 && static_cast<int>(created.size()) == fail_icon_at) return 0;
    created.push_back({std::string(png), size});
    // The handle is the count after the push, so the first icon is 1 and 0 keeps its meaning of
    // "none".
    return created.size();
  }
  void DestroyIcon(IconHandle icon) override {
    std::lock_guard lock(mu);
    destroyed.push_back(icon);
  }
  void SetIcons(IconHandle big, IconHandle small) override {
    std::lock_guard lock(mu);
    set_icons.push_back({big, small});
  }

  std::atomic<std::int64_t> width{1280}, height{720}, x{0}, y{0};
  std::atomic<bool> maximised{false}, minimised{false}, visible{true};
  std::atomic<int> shows{0}, restores{0}, focuses{0}, maximises{0};
  // Not 0, so the fake passes for a window that already has its native handle.
  std::uintptr_t native = 1;
  int fail_icon_at = -1;  // the CreateIcon call (counted from 0) that fails
  // Guards the three vectors below, for icon calls made from another thread.
  std::mutex mu;
  std::vector<std::pair<std::string, IconSize>> created;
  std::vector<IconHandle> destroyed;
  std::vector<std::pair<IconHandle, IconHandle>> set_icons;
};

}  // namespace brindell::shell::testkit
