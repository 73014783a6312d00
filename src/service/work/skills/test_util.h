// Skill folders and executables for the repository and tool tests.
#pragma once

#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brindell::service::work::skills::testutil {

// root/folder/SKILL.md with this text.
inline std::filesystem::path WriteSkill(const std::filesystem::path& root, const std::string& folder,
                                        const std::string& text) {
  std::filesystem::path dir = root / folder;
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(base::WriteFileAtomic(dir / "SKILL.md", text).has_value());
  return dir;
}

// A SKILL.md whose zuduvozu block is the given YAML flow mapping ("" for none).
inline std::string SkillText(const std::string& name, const std::string& block, const std::string& body = "Body\n") {
  std::string text = "---\nname: " + name + "\ndescription: About " + name + "\n";
  if (!block.empty()) text += "metadata:\n  zuduvozu: " + block + "\n";
  return text + "---\n" + body;
}

// An executable (or, with executable false, a plain) file in dir.
inline void WriteProgram(const std::filesystem::path& dir, const std::string& name, bool executable = true) {
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(base::WriteFileAtomic(dir / name, "#!/bin/sh\n").has_value());
  std::filesystem::permissions(dir / name,
                               executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read |
                                                                                    std::filesystem::perms::owner_write);
}

}  // namespace brindell::service::work::skills::testutil
