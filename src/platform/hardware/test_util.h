// For the tests that read partition tables: writes small GPT disk images
// (protective MBR, primary header, 128-entry array). Header-only.
#pragma once

#include "platform/hardware/partitions.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brindell::platform::disk::testkit {

struct ImageEntry {
  std::string type;  // GUID text
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;
  std::uint64_t attributes = 0;
  std::string name;  // ASCII
  int slot = -1;     // entry index; -1: the next free one
};

// Writes the low bytes of v at offset at, least significant first, so 0x00010000 in 4 bytes is
// stored as 00 00 01 00. The string must already be long enough, since nothing here grows it.
inline void PutLe(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A sparse image of `sectors` 512-byte sectors holding the given entries.
inline void WriteGptImage(const std::filesystem::path& path, std::uint64_t sectors,
                          const std::vector<ImageEntry>& entries, bool corrupt_header = false) {
  constexpr std::size_t kSector = 512, kEntries = 128, kEntrySize = 128;
  std::string mbr(kSector, '\0');
  mbr[510] = static_cast<char>(0x55);
  mbr[511] = static_cast<char>(0xAA);
  mbr[446 + 4] = static_cast<char>(0xEE);
  std::string array(kEntries * kEntrySize, '\0');
  int next = 0;
  for (const auto& e : entries) {
    // An explicit slot also moves the counter: entries with slots -1, 5, -1 land in 0, 5 and 6.
    int slot = e.slot >= 0 ? e.slot : next;
    next = slot + 1;
    std::size_t at = std::size_t(slot) * kEntrySize;
    auto type = ParseGuid(e.type);
    for (int i = 0; i < 16; ++i) array[at + i] = static_cast<char>((*type)[i]);
    // The entry's own GUID is derived from its slot, so slot 0 gets bytes 1 to 16, slot 1 gets 2
    // to 17, and no two slots share one.
    for (int i = 0; i < 16; ++i) array[at + 16 + i] = static_cast<char>(slot + 1 + i);
    PutLe(array, at + 32, e.first_lba, 8);
    PutLe(array, at + 40, e.last_lba, 8);
    PutLe(array, at + 48, e.attributes, 8);
    // Names are UTF-16LE: each ASCII character fills the low byte and the high byte stays zero. 36
    // units from offset 56 end exactly at byte 128.
    for (std::size_t i = 0; i < e.name.size() && i < 36; ++i) array[at + 56 + 2 * i] = e.name[i];
  }
  std::string header(kSector, '\0');
  header.replace(0, 8, "EFI PART");
  PutLe(header, 8, 0x00010000, 4);
  PutLe(header, 12, 92, 4);
  PutLe(header, 24, 1, 8);
  PutLe(header, 32, sectors - 1, 8);
  // The array takes 128 * 128 = 16384 bytes, or 32 sectors, at LBA 2 to 33, so 34 is the first
  // usable one.
  PutLe(header, 40, 34, 8);
  PutLe(header, 48, sectors - 34, 8);
  for (int i = 0; i < 16; ++i) header[56 + i] = static_cast<char>(0xA0 + i);
  PutLe(header, 72, 2, 8);
  PutLe(header, 80, kEntries, 4);
  PutLe(header, 84, kEntrySize, 4);
  PutLe(header, 88, detail::Crc32(array), 4);
  // The header checksum comes last: it covers the array checksum at 88 and must be taken while its
  // own field at 16 is still zero.
  PutLe(header, 16, detail::Crc32(std::string_view(header).substr(0, 92)) ^ (corrupt_header ? 1u : 0u), 4);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << mbr << header << array;
  out.close();
  std::filesystem::resize_file(path, sectors * kSector);
}

}  // namespace brindell::platform::disk::testkit
