#include "service/summary/convert/ebook.h"

#include "base/text/text.h"
#include "config/paths.h"
#include "quarrix/html/document.h"
#include "service/summary/convert/cache.h"
#include "service/summary/convert/direct_text.h"

#include <gumbo.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brindell::service::summary {

namespace {

constexpr std::size_t kEPUBContainerLimit = 1u << 20;
constexpr std::size_t kEPUBPackageLimit = 4u << 20;
constexpr std::size_t kEPUBChapterLimit = 8u << 20;

// The suffix from the last "." of the last path element, as written.
std::string_view ebookRawExtension(std::string_view file_name) {
  std::string_view base_name = documentBaseName(file_name);
  const std::size_t dot = base_name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base_name.substr(dot);
}

std::string ebookExtension(std::string_view file_name) {
  return base::ToLower(base::TrimSpace(ebookRawExtension(file_name)));
}

// The base name without its extension: the title of a book that names none.
std::string ebookTitleFromFileName(std::string_view file_name) {
  std::string_view base_name = documentBaseName(file_name);
  base_name.remove_suffix(ebookRawExtension(file_name).size());
  return std::string(base_name);
}

// Reads one XML document of the book; the path and text callbacks see the
// element path of local names, the document element first.
base::Status readEBookXML(
    std::string_view xml,
    const std::function<void(const std::vector<std::string>& path, const xmlTokenReader::Attrs& attrs)>& on_start,
    const std::function<void(const std::vector<std::string>& path, std::string_view)>& on_text) {
  std::vector<std::string> path;
  xmlTokenReader reader;
  reader.on_start = [&](std::string_view name, const xmlTokenReader::Attrs& attrs) {
    path.emplace_back(name);
    if (on_start) on_start(path, attrs);
  };
  reader.on_end = [&](std::string_view) {
    if (!path.empty()) path.pop_back();
  };
  reader.on_text = [&](std::string_view text) {
    if (on_text) on_text(path, text);
  };
  return reader.Read(xml);
}

bool ebookPathIs(const std::vector<std::string>& path, std::string_view parent, std::string_view leaf) {
  return path.size() == 3 && path[1] == parent && path[2] == leaf;
}

struct epubManifestItem {
  std::string id, href;
};

struct epubPackage {
  std::vector<std::string> titles;
  std::vector<epubManifestItem> items;
  std::vector<std::string> spine;
};

bool ebookHTMLSkipped(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_SVG ||
         tag == GUMBO_TAG_CANVAS || tag == GUMBO_TAG_IFRAME;
}

const GumboVector* ebookHTMLChildren(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  return nullptr;
}

// The text below root in document order, scripts and embedded content left
// out. A loop, not recursion: a chapter may nest as deep as the parser admits.
void ebookHTMLText(const GumboNode* root, std::string& out) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += node->v.text.text;
        continue;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        if (ebookHTMLSkipped(node->v.element.tag)) continue;
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
      default:
        continue;
    }
    const GumboVector* children = ebookHTMLChildren(node);
    for (unsigned i = children->length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
  }
}

// The first body element in document order, looked for through elements
// only (not into templates).
const GumboNode* ebookHTMLBody(const GumboNode* root) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) return node;
    if (node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboVector* children = ebookHTMLChildren(node);
    for (unsigned i = children->length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
  }
  return nullptr;
}

std::string ebookPathDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool isEBookDocument(std::string_view file_name) {
  const std::string ext = ebookExtension(file_name);
  return ext == ".epub" || ext == ".fb2";
}

std::string normalizeEBookText(std::string_view text) {
  std::string out;
  for (std::string_view piece : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::string ebookMarkdown(std::string_view title, const std::vector<std::string>& parts) {
  std::string out;
  if (std::string_view t = base::TrimSpace(title); !t.empty()) out = fmt::format("# {}\n\n", t);
  for (const std::string& part : parts) {
    std::string_view p = base::TrimSpace(part);
    if (p.empty()) continue;
    out.append(p);
    out += "\n\n";
  }
  return base::TrimmedCopy(out) + "\n";
}

std::string htmlDocumentText(std::string_view html) {
  // A chapter the parser refuses (nested too deep, too large a tree) is left
  // out like an unreadable one.
  auto doc = quarrix::html::Parse(html);
  if (!doc) return {};
  const auto* root = static_cast<const GumboNode*>((*doc)->Root().raw());
  std::string text;
  if (const GumboNode* body = ebookHTMLBody(root)) ebookHTMLText(body, text);
  if (base::IsBlank(text)) {
    text.clear();
    ebookHTMLText(root, text);
  }
  return normalizeEBookText(text);
}

base::Result<std::string> readZipTextFile(const ebookZipEntry* entry, std::size_t limit, ebookReadBudget& budget) {
  if (entry == nullptr) return base::Err("zip file is nil");
  const std::size_t n = std::min({limit, entry->data.size(), budget.left});
  budget.left -= n;
  return entry->data.substr(0, n);
}

base::Result<std::string> epubRootFilePath(const std::map<std::string, ebookZipEntry>& entries,
                                           ebookReadBudget& budget) {
  auto container = entries.find("META-INF/container.xml");
  if (container == entries.end()) return base::Err("epub container.xml not found");
  base::Result<std::string> xml = readZipTextFile(&container->second, kEPUBContainerLimit, budget);
  if (!xml) return base::WrapErr(xml.error(), "read epub container failed: {}");
  std::vector<std::string> root_files;
  base::Status parsed = readEBookXML(
      *xml,
      [&](const std::vector<std::string>& path, const xmlTokenReader::Attrs& attrs) {
        if (ebookPathIs(path, "rootfiles", "rootfile")) root_files.emplace_back(xmlAttr(attrs, "full-path"));
      },
      nullptr);
  if (!parsed) return base::WrapErr(parsed.error(), "parse epub container failed: {}");
  for (const std::string& full_path : root_files) {
    const std::string cleaned = config::CleanPath(full_path);
    if (cleaned == ".") continue;
    if (entries.count(cleaned) != 0) return cleaned;
  }
  return base::Err("epub package file not found");
}

base::Result<ebookText> epubDocumentMarkdown(std::string_view file_name, std::string_view data) {
  base::Result<std::map<std::string, ebookZipEntry>> entries = readDocumentArchive(data, kEPUBChapterLimit, kEBookReadBudget);
  if (!entries) return base::WrapErr(entries.error(), "open epub failed: {}");
  ebookReadBudget budget;
  base::Result<std::string> package_path = epubRootFilePath(*entries, budget);
  if (!package_path) return tl::unexpected(package_path.error());
  base::Result<std::string> package_xml = readZipTextFile(&entries->at(*package_path), kEPUBPackageLimit, budget);
  if (!package_xml) return base::WrapErr(package_xml.error(), "read epub package failed: {}");

  epubPackage pkg;
  base::Status parsed = readEBookXML(
      *package_xml,
      [&](const std::vector<std::string>& path, const xmlTokenReader::Attrs& attrs) {
        if (ebookPathIs(path, "metadata", "title")) {
          pkg.titles.emplace_back();
        } else if (ebookPathIs(path, "manifest", "item")) {
          pkg.items.push_back({std::string(xmlAttr(attrs, "id")), std::string(xmlAttr(attrs, "href"))});
        } else if (ebookPathIs(path, "spine", "itemref")) {
          pkg.spine.emplace_back(xmlAttr(attrs, "idref"));
        }
      },
      [&](const std::vector<std::string>& path, std::string_view text) {
        if (ebookPathIs(path, "metadata", "title") && !pkg.titles.empty()) pkg.titles.back().append(text);
      });
  if (!parsed) return base::WrapErr(parsed.error(), "parse epub package failed: {}");

  const std::string package_dir = ebookPathDir(*package_path);
  std::map<std::string, std::string> paths_by_id;
  for (const epubManifestItem& item : pkg.items) {
    if (item.id.empty() || item.href.empty()) continue;
    paths_by_id[item.id] = config::CleanPath(config::JoinPath(package_dir, item.href));
  }
  std::string title;
  for (const std::string& t : pkg.titles) {
    if (!base::IsBlank(t)) {
      title = base::TrimmedCopy(t);
      break;
    }
  }
  if (title.empty()) title = ebookTitleFromFileName(file_name);

  std::vector<std::string> chapters;
  auto add_chapter = [&](const std::string& name) {
    auto it = entries->find(name);
    if (it == entries->end()) return;
    base::Result<std::string> html = readZipTextFile(&it->second, kEPUBChapterLimit, budget);
    if (!html) return;
    if (std::string text = htmlDocumentText(*html); !text.empty()) chapters.push_back(std::move(text));
  };
  for (const std::string& idref : pkg.spine) {
    auto it = paths_by_id.find(idref);
    if (it != paths_by_id.end()) add_chapter(it->second);
  }
  if (chapters.empty()) {
    // std::map already holds the names in byte order.
    for (const auto& [name, entry] : *entries) {
      const std::string ext = base::ToLower(ebookRawExtension(name));
      if (ext == ".html" || ext == ".htm" || ext == ".xhtml") add_chapter(name);
    }
  }
  if (chapters.empty()) return base::Err("no extractable text in epub");
  return ebookText{ebookMarkdown(title, chapters), static_cast<int>(chapters.size())};
}

base::Result<ebookText> fb2DocumentMarkdown(std::string_view file_name, std::string_view data) {
  bool capture = false;
  bool in_title = false;
  std::string buffer;
  std::vector<std::string> paragraphs;
  std::vector<std::string> title_parts;
  int sections = 0;
  auto captured = [](std::string_view name) {
    return name == "p" || name == "v" || name == "subtitle" || name == "text-author";
  };
  xmlTokenReader reader;
  reader.on_start = [&](std::string_view name, const xmlTokenReader::Attrs&) {
    if (captured(name)) {
      buffer.clear();
      capture = true;
    } else if (name == "section") {
      ++sections;
    } else if (name == "book-title") {
      in_title = true;
    }
  };
  reader.on_end = [&](std::string_view name) {
    if (captured(name)) {
      if (capture) {
        if (std::string p = normalizeEBookText(buffer); !p.empty()) paragraphs.push_back(std::move(p));
      }
      buffer.clear();
      capture = false;
    } else if (name == "book-title") {
      in_title = false;
    }
  };
  reader.on_text = [&](std::string_view raw) {
    std::string_view text = base::TrimSpace(raw);
    if (text.empty()) return;
    if (in_title) title_parts.emplace_back(text);
    if (capture) {
      if (!buffer.empty()) buffer += ' ';
      buffer.append(text);
    }
  };
  if (base::Status read = reader.Read(data); !read) return base::WrapErr(read.error(), "parse fb2 failed: {}");
  if (paragraphs.empty()) return base::Err("no extractable text in fb2");
  std::string title = normalizeEBookText(base::Join(title_parts, " "));
  if (title.empty()) title = ebookTitleFromFileName(file_name);
  return ebookText{ebookMarkdown(title, paragraphs), sections == 0 ? 1 : sections};
}

base::Result<ebookText> ebookDocumentMarkdown(std::string_view file_name, std::string_view data) {
  const std::string ext = ebookExtension(file_name);
  if (ext == ".fb2") return fb2DocumentMarkdown(file_name, data);
  if (ext == ".epub") return epubDocumentMarkdown(file_name, data);
  return base::Err("unsupported ebook format: {}", ebookRawExtension(file_name));
}

}  // namespace brindell::service::summary
