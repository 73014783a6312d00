#include "platform/hardware/partitions.h"

#include "base/file.h"
#include "base/text/number.h"
#include "base/text/text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

namespace brindell::platform::disk {

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::string_view kRecoveryType = "de94bba4-06d1-4d40-a16a-bfd50179d6ac";
constexpr std::string_view kBasicType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";

std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t Le64(const unsigned char* p) { return std::uint64_t(Le32(p)) | std::uint64_t(Le32(p + 4)) << 32; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly n bytes at offset; a short read is an error.
base::Result<std::string> PreadAll(int fd, std::uint64_t offset, std::size_t n, const fs::path& path) {
  std::string buf(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, buf.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return tl::unexpected(base::ErrnoError("read " + path.string(), errno));
    if (r == 0) return base::Err("read {}: unexpected end of device", path.string());
    done += static_cast<std::size_t>(r);
  }
  return buf;
}

// UTF-16LE name bytes up to the first NUL, as UTF-8.
std::string DecodeUTF16Name(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char32_t lo = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    base::AppendRune(out, u);
  }
  return out;
}

// A one-line sysfs attribute, trimmed; empty when missing.
std::string ReadAttr(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  return std::string(base::TrimSpace(*text));
}

bool ParseDev(std::string_view text, unsigned* major, unsigned* minor) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto a = base::ParseInt<unsigned>(text.substr(0, colon));
  auto b = base::ParseInt<unsigned>(text.substr(colon + 1));
  if (!a || !b) return false;
  *major = *a;
  *minor = *b;
  return true;
}

// The kernel's "\x20" escapes in /dev/disk/by-label names.
std::string DecodeUdevEscapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string DecodeOctalEscapes(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) &&
        oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool Skipped(std::string_view name) {
  for (std::string_view p : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
    if (base::HasPrefix(name, p)) return true;
  }
  return false;
}

class SysfsInventory : public Inventory {
 public:
  explicit SysfsInventory(SysfsPaths paths) : paths_(std::move(paths)) {}

  base::Result<std::vector<DiskInfo>> ListDisks() override {
    std::error_code ec;
    fs::path block = paths_.sys / "block";
    std::vector<std::string> names;
    for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!Skipped(name)) names.push_back(name);
    }
    if (ec) return base::Err("list {}: {}", block.string(), ec.message());
    std::sort(names.begin(), names.end());
    std::vector<DiskInfo> disks;
    for (std::size_t i = 0; i < names.size(); ++i) {
      fs::path dir = block / names[i];
      DiskInfo d;
      d.number = static_cast<int>(i);
      d.name = names[i];
      d.device = paths_.dev / names[i];
      d.vendor = ReadAttr(dir / "device" / "vendor");
      d.model = ReadAttr(dir / "device" / "model");
      d.firmware = ReadAttr(dir / "device" / "firmware_rev");
      if (d.firmware.empty()) d.firmware = ReadAttr(dir / "device" / "rev");
      // The size is always in 512-byte units.
      if (auto sectors = base::ParseInt<std::uint64_t>(ReadAttr(dir / "size"))) d.size = *sectors * 512;
      if (auto bs = base::ParseInt<std::uint32_t>(ReadAttr(dir / "queue" / "logical_block_size"))) d.sector_size = *bs;
      std::string rot = ReadAttr(dir / "queue" / "rotational");
      if (rot == "0" || rot == "1") {
        d.rotational_known = true;
        d.rotational = rot == "1";
      }
      disks.push_back(std::move(d));
    }
    return disks;
  }

  base::Result<std::optional<GptTable>> ReadPartitionTable(const DiskInfo& disk) override {
    return ReadGPT(disk.device, disk.sector_size);
  }

  base::Result<std::vector<PartitionInfo>> Partitions(const DiskInfo& disk) override {
    std::vector<Mount> mounts;
    if (auto text = base::ReadFile(paths_.mountinfo)) mounts = ParseMountInfo(*text);
    std::map<std::string, std::string> labels;  // partition node name -> label
    std::error_code ec;
    for (fs::directory_iterator it(paths_.dev / "disk" / "by-label", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      fs::path target = fs::read_symlink(it->path(), lec);
      if (!lec) labels[target.filename().string()] = DecodeUdevEscapes(it->path().filename().string());
    }
    std::vector<PartitionInfo> parts;
    ec.clear();
    fs::path dir = paths_.sys / "block" / disk.name;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string number = ReadAttr(it->path() / "partition");
      if (number.empty()) continue;
      PartitionInfo p;
      auto n = base::ParseInt<int>(number);
      if (!n) continue;
      p.number = *n;
      std::string name = it->path().filename().string();
      p.device = paths_.dev / name;
      if (auto l = labels.find(name); l != labels.end()) p.label = l->second;
      unsigned major = 0, minor = 0;
      if (ParseDev(ReadAttr(it->path() / "dev"), &major, &minor)) {
        for (const Mount& m : mounts) {
          if (m.major == major && m.minor == minor) p.mount_points.push_back(m.mount_point);
        }
      }
      parts.push_back(std::move(p));
    }
    if (ec) return base::Err("list {}: {}", dir.string(), ec.message());
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return parts;
  }

 private:
  SysfsPaths paths_;
};

// ---- the Linux operator ----

class PrivateMount : public MountedRoot {
 public:
  PrivateMount(fs::path dir, CommandRunner run, fs::path umount)
      : dir_(std::move(dir)), run_(std::move(run)), umount_(std::move(umount)) {}
  ~PrivateMount() override {
    (void)run_(base::Context(), umount_, {dir_.string()});
    std::error_code ec;
    fs::remove(dir_, ec);
  }
  const fs::path& path() const override { return dir_; }

 private:
  fs::path dir_;
  CommandRunner run_;
  fs::path umount_;
};

class LinuxOperator : public Operator {
 public:
  explicit LinuxOperator(LinuxOperatorOptions o) : o_(std::move(o)), inventory_(NewSysfsInventory(o_.paths)) {
    if (!o_.run) {
      o_.run = [](const base::Context& ctx, const fs::path& exe, const std::vector<std::string>& args) {
        CommandOptions co;
        co.combine_output = true;
        co.timeout = std::chrono::seconds(120);
        return RunCommand(ctx, exe, args, co);
      };
    }
  }

  base::Result<std::string> Apply(const base::Context& ctx, const Change& c) override {
    auto disk = AcceptedDisk(c.disk_number);
    if (!disk) return tl::unexpected(disk.error());
    if (c.kind == ChangeKind::kInitializeDisk) return Initialize(ctx, *disk);

    auto table = inventory_->ReadPartitionTable(*disk);
    if (!table) return tl::unexpected(table.error());
    bool found = false;
    if (*table) {
      for (const auto& e : (*table)->entries) found = found || e.number == c.partition_number;
    }
    if (!found) return base::Err("partition {} not found on {}", c.partition_number, disk->device.string());
    if (auto st = RefuseMounted(*disk, c.partition_number); !st) return tl::unexpected(st.error());

    const std::string n = std::to_string(c.partition_number);
    std::vector<std::string> args;
    switch (c.kind) {
      case ChangeKind::kHideVolume:
        args = {"--attributes=" + n + ":set:62"};
        break;
      case ChangeKind::kSetRecoveryIdAttrs:
        args = {"--attributes=" + n + ":=:8000000000000001", "--typecode=" + n + ":" + std::string(kRecoveryType)};
        break;
      case ChangeKind::kSetRecoveryType:
        args = {"--typecode=" + n + ":" + std::string(kRecoveryType)};
        break;
      case ChangeKind::kSetBasicIdAttrs:
        args = {"--attributes=" + n + ":=:0000000000000000", "--typecode=" + n + ":" + std::string(kBasicType)};
        break;
      case ChangeKind::kSetBasicType:
        args = {"--typecode=" + n + ":" + std::string(kBasicType)};
        break;
      case ChangeKind::kShowVolume:
        args = {"--attributes=" + n + ":clear:62"};
        break;
      case ChangeKind::kInitializeDisk:
        break;
    }
    args.push_back(disk->device.string());
    return Run(ctx, o_.sgdisk, args);
  }

  base::Result<std::unique_ptr<MountedRoot>> MountPrivate(const base::Context& ctx, int disk_number,
                                                          int partition_number, bool read_only) override {
    auto disk = AcceptedDisk(disk_number);
    if (!disk) return tl::unexpected(disk.error());
    auto parts = inventory_->Partitions(*disk);
    if (!parts) return tl::unexpected(parts.error());
    const PartitionInfo* part = nullptr;
    for (const auto& p : *parts) {
      if (p.number == partition_number) part = &p;
    }
    if (part == nullptr) return base::Err("partition {} of {} has no device node", partition_number, disk->device.string());
    if (!part->mount_points.empty()) {
      return base::Err("partition {} is mounted at {}; refusing to use it", part->device.string(),
                       part->mount_points.front().string());
    }
    std::error_code ec;
    fs::path parent = o_.mount_parent.empty() ? fs::temp_directory_path(ec) : o_.mount_parent;
    std::string templ = (parent / "aicache-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return tl::unexpected(base::ErrnoError("mkdtemp " + templ, errno));
    std::string opts = read_only ? "nosuid,nodev,noexec,ro" : "nosuid,nodev,noexec";
    auto out = Run(ctx, o_.mount, {"-o", opts, "--", part->device.string(), templ});
    if (!out) {
      fs::remove(templ, ec);
      return tl::unexpected(out.error());
    }
    return std::make_unique<PrivateMount>(templ, o_.run, o_.umount);
  }

 private:
  base::Result<DiskInfo> AcceptedDisk(int number) {
    auto disks = inventory_->ListDisks();
    if (!disks) return tl::unexpected(disks.error());
    for (const auto& d : *disks) {
      if (d.number != number) continue;
      if (!o_.accept_disk || !o_.accept_disk(d)) {
        return base::Err("disk {} ({}) is not an AI cache disk; refusing to change it", number, d.device.string());
      }
      return d;
    }
    return base::Err("disk {} not found", number);
  }

  base::Status RefuseMounted(const DiskInfo& disk, int partition_number) {
    auto parts = inventory_->Partitions(disk);
    if (!parts) return tl::unexpected(parts.error());
    for (const auto& p : *parts) {
      if (p.number == partition_number && !p.mount_points.empty()) {
        return base::Err("partition {} is mounted at {}; refusing to change it", p.device.string(),
                         p.mount_points.front().string());
      }
    }
    return {};
  }

  base::Result<std::string> Run(const base::Context& ctx, const fs::path& exe, const std::vector<std::string>& args) {
    if (!base::Exists(exe)) return base::Err("{} not found", exe.string());
    auto r = o_.run(ctx, exe, args);
    if (!r) return tl::unexpected(r.error());
    std::string output(base::TrimSpace(r->output));
    if (!r->status.Success()) {
      return base::Err("{} {}: {}: {}", exe.filename().string(), base::Join(args, " "), r->status.String(), output);
    }
    return output;
  }

  base::Result<std::string> Initialize(const base::Context& ctx, const DiskInfo& disk) {
    auto table = inventory_->ReadPartitionTable(disk);
    if (!table) return tl::unexpected(table.error());
    std::string output;
    if (!*table) {
      auto mbr = HasBootSignature(disk.device);
      if (!mbr) return tl::unexpected(mbr.error());
      if (*mbr) return base::Err("target disk {} partition style is MBR, expected GPT or RAW", disk.number);
      auto sigs = Run(ctx, o_.wipefs, {"--noheadings", "--output", "TYPE", disk.device.string()});
      if (!sigs) return tl::unexpected(sigs.error());
      if (!sigs->empty()) {
        return base::Err("target disk {} holds signatures ({}); refusing to initialize", disk.number, *sigs);
      }
      auto cleared = Run(ctx, o_.sgdisk, {"--clear", disk.device.string()});
      if (!cleared) return tl::unexpected(cleared.error());
      table = inventory_->ReadPartitionTable(disk);
      if (!table) return tl::unexpected(table.error());
      if (!*table) return base::Err("target disk {} has no GPT after initialization", disk.number);
    }
    std::set<int> before;
    for (const auto& e : (*table)->entries) {
      if (e.length >= kGiB) return base::Err("target disk {} already has partition(s); refusing to initialize", disk.number);
      before.insert(e.number);
    }
    auto made = Run(ctx, o_.sgdisk,
                    {"--new=0:0:0", "--typecode=0:" + std::string(kBasicType), "--change-name=0:AI cache",
                     disk.device.string()});
    if (!made) return tl::unexpected(made.error());
    auto after = inventory_->ReadPartitionTable(disk);
    if (!after) return tl::unexpected(after.error());
    int created = 0;
    if (*after) {
      for (const auto& e : (*after)->entries) {
        if (!before.count(e.number)) created = e.number;
      }
    }
    if (created == 0) return base::Err("target disk {}: the new partition was not found", disk.number);
    auto parts = inventory_->Partitions(disk);
    if (!parts) return tl::unexpected(parts.error());
    fs::path node;
    for (const auto& p : *parts) {
      if (p.number == created) node = p.device;
    }
    if (node.empty()) return base::Err("partition {} of {} has no device node", created, disk.device.string());
    auto formatted = Run(ctx, o_.mkntfs, {"--quick", "--label", "AI cache", "--", node.string()});
    if (!formatted) return tl::unexpected(formatted.error());
    return fmt::format("initialized disk={} partition={} firmware={} size={}", disk.number, created, disk.firmware,
                       disk.size);
  }

  LinuxOperatorOptions o_;
  std::unique_ptr<Inventory> inventory_;
};

}  // namespace

std::string GuidString(const Guid& g) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", Le32(g.data()),
                     g[4] | g[5] << 8, g[6] | g[7] << 8, g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

std::optional<Guid> ParseGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (HexDigit(text[i]) < 0) return std::nullopt;
    hex.push_back(text[i]);
  }
  std::array<std::uint8_t, 16> be{};  // the bytes in text order
  for (int i = 0; i < 16; ++i) be[i] = static_cast<std::uint8_t>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
  Guid g{};
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g[i] = be[order[i]];
  return g;
}

std::uint32_t detail::Crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

base::Result<std::optional<GptTable>> ReadGPT(const fs::path& device, std::uint32_t sector_size) {
  if (sector_size < 512 || sector_size > 65536) return base::Err("implausible sector size {}", sector_size);
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(base::ErrnoError("open " + device.string(), errno));
  UniqueFd owner(fd);
  auto sector = PreadAll(fd, sector_size, sector_size, device);
  if (!sector) {
    // A device smaller than two sectors holds no GPT.
    if (base::HasSuffix(sector.error().message(), "unexpected end of device")) return std::optional<GptTable>();
    return tl::unexpected(sector.error());
  }
  auto* h = reinterpret_cast<const unsigned char*>(sector->data());
  if (sector->compare(0, 8, "EFI PART") != 0) return std::optional<GptTable>();
  std::uint32_t header_size = Le32(h + 12);
  if (header_size < 92 || header_size > sector_size) return base::Err("GPT header size {} is invalid", header_size);
  std::string header = sector->substr(0, header_size);
  std::uint32_t stored_crc = Le32(h + 16);
  std::fill(header.begin() + 16, header.begin() + 20, '\0');
  if (detail::Crc32(header) != stored_crc) return base::Err("GPT header checksum mismatch on {}", device.string());
  std::uint64_t entries_lba = Le64(h + 72);
  std::uint32_t count = Le32(h + 80);
  std::uint32_t entry_size = Le32(h + 84);
  if (entry_size < 128 || entry_size % 8 != 0 || count > 4096 ||
      std::uint64_t(count) * entry_size > (4u << 20)) {
    return base::Err("GPT entry array of {} x {} bytes is invalid", count, entry_size);
  }
  auto array = PreadAll(fd, entries_lba * sector_size, std::size_t(count) * entry_size, device);
  if (!array) return tl::unexpected(array.error());
  if (detail::Crc32(*array) != Le32(h + 88)) return base::Err("GPT entry checksum mismatch on {}", device.string());

  GptTable table;
  table.sector_size = sector_size;
  std::copy(h + 56, h + 72, table.disk_guid.begin());
  for (std::uint32_t i = 0; i < count; ++i) {
    auto* e = reinterpret_cast<const unsigned char*>(array->data()) + std::size_t(i) * entry_size;
    GptEntry entry;
    std::copy(e, e + 16, entry.type.begin());
    if (std::all_of(entry.type.begin(), entry.type.end(), [](std::uint8_t b) { return b == 0; })) continue;
    entry.number = static_cast<int>(i) + 1;
    std::copy(e + 16, e + 32, entry.unique.begin());
    entry.first_lba = Le64(e + 32);
    entry.last_lba = Le64(e + 40);
    entry.attributes = Le64(e + 48);
    entry.name = DecodeUTF16Name(std::string_view(reinterpret_cast<const char*>(e + 56), 72));
    entry.offset = entry.first_lba * sector_size;
    entry.length = entry.last_lba >= entry.first_lba ? (entry.last_lba - entry.first_lba + 1) * sector_size : 0;
    table.entries.push_back(std::move(entry));
  }
  return std::optional<GptTable>(std::move(table));
}

base::Result<bool> HasBootSignature(const fs::path& device) {
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(base::ErrnoError("open " + device.string(), errno));
  UniqueFd owner(fd);
  auto sector = PreadAll(fd, 0, 512, device);
  if (!sector) return false;
  return static_cast<unsigned char>((*sector)[510]) == 0x55 && static_cast<unsigned char>((*sector)[511]) == 0xAA;
}

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string_view> f = base::Fields(line);
    auto sep = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || sep == f.end() || sep - f.begin() < 6 || f.end() - sep < 3) continue;
    Mount m;
    if (!ParseDev(f[2], &m.major, &m.minor)) continue;
    m.root = DecodeOctalEscapes(f[3]);
    m.mount_point = DecodeOctalEscapes(f[4]);
    m.fs_type = std::string(sep[1]);
    m.source = DecodeOctalEscapes(sep[2]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::unique_ptr<Inventory> NewSysfsInventory(SysfsPaths paths) {
  return std::make_unique<SysfsInventory>(std::move(paths));
}

std::string_view ChangeKindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kHideVolume: return "hide-volume";
    case ChangeKind::kSetRecoveryIdAttrs: return "set-recovery-id-attributes";
    case ChangeKind::kSetRecoveryType: return "set-recovery-type";
    case ChangeKind::kSetBasicIdAttrs: return "set-basic-id-attributes";
    case ChangeKind::kSetBasicType: return "set-basic-type";
    case ChangeKind::kShowVolume: return "show-volume";
    case ChangeKind::kInitializeDisk: return "initialize-disk";
  }
  return "unknown";
}

std::unique_ptr<Operator> NewLinuxOperator(LinuxOperatorOptions options) {
  return std::make_unique<LinuxOperator>(std::move(options));
}

}  // namespace brindell::platform::disk
