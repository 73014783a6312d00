// Reads the text of a Word (DOCX) file: the body of word/document.xml,
// one line per paragraph, with tabs and line breaks kept. Chunking is off:
// the whole text comes back as one document.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::agent::tools {

struct Document {
  std::string text;
  std::map<std::string, std::string> metadata;  // "source" (the file), "kind" ("docx")
};

struct DocxOptions {
  // The largest document.xml read; a larger one fails rather than filling memory.
  std::size_t max_xml_bytes = 64u << 20;
  // A larger document.xml is read up to max_xml_bytes instead of failing.
  bool cut_at_max = false;
};

base::Result<std::vector<Document>> ReadDocx(const std::filesystem::path& file, const DocxOptions& options = {});

// The paragraphs of a DOCX file held in memory, in order, each with its tabs
// and line breaks; errors read "read docx: ...".
base::Result<std::vector<std::string>> ReadDocxParagraphs(std::string_view data, const DocxOptions& options = {});

// The paragraph text of a WordprocessingML body (word/document.xml).
std::string DocxXMLText(std::string_view xml);
// The same text as one string per paragraph.
std::vector<std::string> DocxXMLParagraphs(std::string_view xml);

}  // namespace brindell::agent::tools
