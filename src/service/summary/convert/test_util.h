// Documents for the converters' tests: zip archives and PDF files made in
// memory.
#pragma once

#include "base/file.h"
#include "service/summary/convert/docx_bomb.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"
#include "zip/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brindell::service::summary::testutil {

using ZipFiles = std::vector<std::pair<std::string, std::string>>;

// The bytes of a zip archive holding files, in that order.
inline std::string ZipBytes(const ZipFiles& files) {
  testkit::TempDir dir;
  const std::string path = dir / "archive.zip";
  auto writer = zip::ZipWriter::Create(path);
  EXPECT_TRUE(writer);
  for (const auto& [name, data] : files) EXPECT_TRUE((*writer)->AddBytes(name, data));
  EXPECT_TRUE((*writer)->Close());
  return base::ReadFile(path).value_or("");
}

inline const std::string kTwoPagePDF = testkit::TextPDF({{"Hello (first) page", "second line"}, {"Page two"}});

// A page that only paints an image: no text layer.
inline std::string imageOnlyPDF() {
  return testkit::HandMadePDF({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >> "
      "/Contents 4 0 R >>",
      testkit::PDFStream("", "q 200 0 0 200 72 500 cm /Im1 Do Q"),
      testkit::PDFStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                          "/BitsPerComponent 8",
                          std::string("\x00\xff\xff\x00", 4)),
  });
}

// The standard security handler (RC4, revision 2) with a user password: U
// is the check value of a password that is not the empty one, so no reader
// opens the document without it.
inline std::string passwordLockedPDF() {
  std::vector<std::string> objects = testkit::TextPDFObjects({{"Secret text"}});
  objects.push_back("<< /Filter /Standard /V 1 /R 2 /P -44 /O <" + std::string(64, 'a') + "> /U <" +
                    std::string(64, '5') + "> >>");
  const std::string id = "<0123456789abcdef0123456789abcdef>";
  return testkit::HandMadePDF(objects, fmt::format("/Encrypt {} 0 R /ID [{} {}] ", objects.size(), id, id));
}

}  // namespace brindell::service::summary::testutil
