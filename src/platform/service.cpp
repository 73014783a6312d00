#include "platform/service.h"

#include "base/file.h"
#include "base/text/text.h"

#include <system_error>

namespace brindell::platform::service {

namespace {

// Service names become file names and systemctl arguments: nothing that
// could leave the unit folder or be read as an option.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return name.front() != '.' && name.front() != '-';
}

class SystemdServiceManager : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdOptions o) : o_(std::move(o)) {
    if (!o_.run) {
      o_.run = [](const base::Context& ctx, const fs::path& exe, const std::vector<std::string>& args) {
        CommandOptions co;
        co.combine_output = true;
        co.timeout = std::chrono::seconds(60);
        return RunCommand(ctx, exe, args, co);
      };
    }
  }

  base::Result<ServiceStatus> Query(const base::Context& ctx, const std::string& name) override {
    auto unit = UnitPath(name);
    if (!unit) return tl::unexpected(unit.error());
    auto text = base::ReadFile(*unit);
    if (!text) return base::Err("service {} does not exist", name);
    ServiceStatus status;
    for (const std::string& raw : base::Split(*text, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (base::HasPrefix(line, "ExecStart=")) {
        status.binary_path = base::ReplaceAll(line.substr(10), "%%", "%");
        break;
      }
    }
    auto r = o_.run(ctx, o_.systemctl, {"is-active", name + ".service"});
    if (!r) return tl::unexpected(r.error());
    status.running = r->status.Success() && base::TrimSpace(r->output) == "active";
    return status;
  }

  base::Status Stop(const base::Context& ctx, const std::string& name) override {
    if (auto u = UnitPath(name); !u) return tl::unexpected(u.error());
    return Systemctl(ctx, {"stop", name + ".service"});
  }

  base::Status Delete(const base::Context& ctx, const std::string& name) override {
    auto unit = UnitPath(name);
    if (!unit) return tl::unexpected(unit.error());
    if (!base::Exists(*unit)) return base::Err("service {} does not exist", name);
    (void)Systemctl(ctx, {"disable", name + ".service"});
    std::error_code ec;
    if (!fs::remove(*unit, ec) && ec) return base::Err("remove {}: {}", unit->string(), ec.message());
    return Systemctl(ctx, {"daemon-reload"});
  }

  base::Status Create(const base::Context& ctx, const std::string& name, const std::string& binary_path,
                      bool auto_start) override {
    auto unit = UnitPath(name);
    if (!unit) return tl::unexpected(unit.error());
    if (base::Exists(*unit)) return base::Err("service {} already exists", name);
    if (binary_path.find_first_of("\r\n") != std::string::npos) return base::Err("service command line holds a line break");
    if (auto st = base::MakeDirs(o_.unit_dir); !st) return st;
    if (auto st = base::WriteFileAtomic(*unit, SystemdUnitText(name, binary_path), 0644); !st) return st;
    if (auto st = Systemctl(ctx, {"daemon-reload"}); !st) return st;
    if (auto_start) return Systemctl(ctx, {"enable", name + ".service"});
    return {};
  }

  base::Status Start(const base::Context& ctx, const std::string& name) override {
    if (auto u = UnitPath(name); !u) return tl::unexpected(u.error());
    return Systemctl(ctx, {"start", name + ".service"});
  }

 private:
  base::Result<fs::path> UnitPath(const std::string& name) const {
    if (!ValidName(name)) return base::Err("invalid service name: {}", base::Quote(name));
    return o_.unit_dir / (name + ".service");
  }

  base::Status Systemctl(const base::Context& ctx, const std::vector<std::string>& args) {
    if (!base::Exists(o_.systemctl)) return base::Err("{} not found", o_.systemctl.string());
    auto r = o_.run(ctx, o_.systemctl, args);
    if (!r) return base::WrapErr(r.error(), "systemctl {} failed: {}", base::Join(args, " "));
    if (!r->status.Success()) {
      return base::Err("systemctl {} failed: {}: {}", base::Join(args, " "), r->status.String(),
                       base::TrimSpace(r->output));
    }
    return {};
  }

  SystemdOptions o_;
};

}  // namespace

std::string SystemdUnitText(const std::string& name, const std::string& binary_path) {
  return fmt::format("[Unit]\nDescription={}\n\n[Service]\nExecStart={}\n\n[Install]\nWantedBy=multi-user.target\n", name,
                     base::ReplaceAll(binary_path, "%", "%%"));
}

std::unique_ptr<ServiceManager> NewSystemdServiceManager(SystemdOptions options) {
  return std::make_unique<SystemdServiceManager>(std::move(options));
}

}  // namespace brindell::platform::service
