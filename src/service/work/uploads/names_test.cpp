// Names of uploads: sanitised folders and files, shown names, kinds and host references.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "service/work/uploads/uploads.h"

namespace brindell::service::work::uploads {
namespace {

// For units of several bytes, which the fill constructor of std::string can't repeat.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(UploadNames, FolderTokens) {
  struct Case {
    std::string in, want;
  };
  // Two characters without an ASCII form become "__", and trimming leaves nothing, hence the
  // fallback. The token of exactly 96 bytes is the longest one kept whole.
  const Case cases[] = {
      {"telegram:dm:42", "telegram_dm_42"},
      {"  wechat ", "wechat"},
      {"张三", "unknown-user"},
      {"..", "unknown-user"},
      {"", "unknown-user"},
      {"._a b-_.", "a_b"},
      {"x\xff"
       "y",
       "x_y"},
      {"../../etc", "etc"},
      {std::string(96, 't'), std::string(96, 't')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeDirToken(c.in, "unknown-user"), c.want) << c.in;
  // Longer ones keep a head and a digest of the whole value.
  const std::string long_token(97, 't');
  // One byte over the limit: 79 bytes of head, the "-" and 16 digits make 96 again.
  EXPECT_EQ(sanitizeDirToken(long_token, "x"), std::string(79, 't') + "-" + base::Sha256Hex(long_token).substr(0, 16));
  // The value is trimmed before the digest is taken, so a stray space does not lead to a second
  // folder.
  EXPECT_EQ(sanitizeDirToken(" " + long_token, "x"), sanitizeDirToken(long_token, "x"));
}

TEST(UploadNames, FileNames) {
  struct Case {
    std::string in, want;
  };
  // The case with a NUL gives its length, 3, because a string built from the literal alone would
  // end after "a". In the last case the leading "x" shifts the cut: 1 + 49 * 4 is 197 bytes, and
  // another character would make 201.
  const Case cases[] = {
      {"../../secret.txt", "secret.txt"},
      {"..\\..\\secret.txt", "secret.txt"},
      {"dir/sub/", "sub"},
      {"...", "attachment"},
      {"   ", "attachment"},
      {"/", "attachment"},
      {"..", "attachment"},
      {"a\tb.txt", "a_b.txt"},
      {std::string("a\0b", 3), "ab"},
      {".hidden.", "hidden"},
      {"报告.pdf", "报告.pdf"},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
      {std::string(200, 'n'), std::string(96, 'n')},
      // At most 200 bytes, cut before a character: 66 of 73 three-byte
      // characters, 50 of 60 four-byte ones.
      {Repeat("\xE6\x8A\xA5", 73), Repeat("\xE6\x8A\xA5", 66)},
      {Repeat("\xF0\x9F\x98\x80", 60), Repeat("\xF0\x9F\x98\x80", 50)},
      {"x" + Repeat("\xF0\x9F\x98\x80", 60), "x" + Repeat("\xF0\x9F\x98\x80", 49)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFileName(c.in), c.want) << c.in;
}

TEST(UploadNames, ShownNamesAndKinds) {
  // 24 lower-case hex digits and a "-", the shape of the prefix on stored names.
  const std::string h = "0123456789abcdef01234567-";
  EXPECT_EQ(StoredDisplayName(h + h + "report.pdf"), "report.pdf");
  // Nothing follows the prefix, so it is kept; stripping it would leave an empty name.
  EXPECT_EQ(StoredDisplayName(h), h);
  EXPECT_EQ(StoredDisplayName("0123456789ABCDEF01234567-x"), "0123456789ABCDEF01234567-x");

  struct Case {
    std::string name, mime, want;
  };
  // "file_" keeps its name despite the image type, since it has no digits. The QuickTime case
  // shows that the type is trimmed and lower-cased before it is compared.
  const Case preferred[] = {
      {h + "file_123", "image/jpeg", "photo.jpg"},
      {"file_7.ogg", "", "audio.ogg"},
      {"", "application/pdf", "document.pdf"},
      {"report.pdf", "", "report.pdf"},
      {"file_1", "image/gif", "animation.gif"},
      {"file_2", " VIDEO/QuickTime ", "video.mov"},
      {"file_", "image/png", "file_"},
      {"", "text/plain", "attachment"},
      {"file_9.MKV", "", "video.mkv"},
  };
  for (const auto& c : preferred) EXPECT_EQ(PreferredName(c.name, c.mime), c.want) << c.name << " " << c.mime;

  // "application/pdfx" is not the PDF type, so that case is decided by its extension. In
  // "dir.d\pic.webp" the dot of the folder must not count.
  const Case kinds[] = {
      {"clip.MOV", "", "video"},        {"x.bin", "image/png", "image"},
      {"x.txt", "text/plain", "file"},  {"a.pdf", "", "pdf"},
      {"v.oga", "", "audio"},           {"x", " Application/PDF ", "pdf"},
      {"dir.d\\pic.webp", "", "image"}, {"x.pdf", "application/pdfx", "pdf"},
  };
  for (const auto& c : kinds) EXPECT_EQ(KindFromMeta(c.name, c.mime), c.want) << c.name << " " << c.mime;
}

TEST(UploadNames, HostReferences) {
  EXPECT_EQ(HostRef(" /a/b "), "host:///a/b");
  EXPECT_EQ(HostRef("  "), "");
  struct Case {
    std::string in;
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"host:///tmp/x", "/tmp/x", true},
      {" /tmp/x ", "/tmp/x", true},
      {"host://tmp/x", "", false},
      {"host:// /tmp/x", "", false},
      {"tmp/x", "", false},
      {"file:///tmp/x", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [path, ok] = PathFromHostRef(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(path, c.path) << c.in;
  }
}

}  // namespace
}  // namespace brindell::service::work::uploads
