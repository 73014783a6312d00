/*
 * Turns the bytes of an EPUB or FB2 book into Markdown, choosing the path by the extension of the
 * file name. An EPUB is followed from container to package to spine to chapters, and one
 * ebookReadBudget goes along, so bytes taken by an early entry are missing for a later one. An FB2
 * is a single XML stream whose callbacks gather paragraphs as the reader meets them. Both paths
 * count the text they keep against kConvertedTextBound, then join it with ebookMarkdown and bound
 * the result once more.
 */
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
  // The raw length counts here: "Book.EPUB " loses the six bytes of ".EPUB ", trailing space
  // included, and "Book" is left. A name without a dot loses nothing.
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
    // Pushed before the callback runs, so on_start finds its own element as the last one of the
    // path, and text finds the element that encloses it.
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

// The depth has to be exactly three and the document element may have any name:
// package/metadata/title matches, a title one level deeper does not.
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

// Gumbo keeps the node data in a union, so the type decides which member may be read. Text and
// comment nodes give null; both walks sort those out before they use the result.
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
    // Pushed last to first, because the stack gives back the newest: of children A and B, A is
    // popped first and its subtree is done before B. Counting i down to 1 also keeps the unsigned
    // index from wrapping when there are no children.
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

// "OEBPS/content.opf" gives "OEBPS", "content.opf" gives ".", and "/content.opf" gives "/".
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

// A part costs its own size plus two bytes and the heading its title plus four; the EPUB path
// counts its room with these same figures. Blank parts and a blank title leave no trace.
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
  // Reached when the body is missing or holds no text beyond skipped elements. The walk then
  // starts at the root, where the head's title can still supply words; it appends, so the blank
  // text is cleared first.
  if (base::IsBlank(text)) {
    text.clear();
    ebookHTMLText(root, text);
  }
  return normalizeEBookText(text);
}

base::Result<std::string> readZipTextFile(const documentArchive& zip, const std::string& name, std::size_t limit,
                                          ebookReadBudget& budget) {
  if (!zip.Has(name)) return base::Err("zip file is nil");
  // Whichever is smaller ends the read. Since no more than cap bytes arrive and cap never exceeds
  // left, the subtraction below cannot wrap.
  const std::size_t cap = std::min(limit, budget.left);
  std::string out;
  base::Result<bool> more = zip.Read(name, cap, [&](std::string_view piece) {
    out.append(piece);
    return base::Ok();
  });
  if (!more) return tl::unexpected(more.error());
  budget.left -= out.size();
  // Tells the two stops apart: with 7 bytes left and a limit of 8, an entry that holds more sets
  // the flag, but with 20 left the limit ended the read and the flag stays as it was.
  if (*more && cap < limit) budget.cut = true;
  return out;
}

base::Result<std::string> epubRootFilePath(const documentArchive& zip, ebookReadBudget& budget) {
  const std::string container = "META-INF/container.xml";
  if (!zip.Has(container)) return base::Err("epub container.xml not found");
  base::Result<std::string> xml = readZipTextFile(zip, container, kEPUBContainerLimit, budget);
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
    if (zip.Has(cleaned)) return cleaned;
  }
  return base::Err("epub package file not found");
}

base::Result<ebookText> epubDocumentMarkdown(std::string_view file_name, std::string_view data) {
  // Entries are inflated one at a time as the book is read, never all at once.
  base::Result<documentArchive> zip = documentArchive::Open(data);
  if (!zip) return base::WrapErr(zip.error(), "open epub failed: {}");
  ebookReadBudget budget;
  base::Result<std::string> package_path = epubRootFilePath(*zip, budget);
  if (!package_path) return tl::unexpected(package_path.error());
  base::Result<std::string> package_xml = readZipTextFile(*zip, *package_path, kEPUBPackageLimit, budget);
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
  // Swapping with an empty string gives the buffer back, up to 4 MiB, before chapters are read;
  // clear() would normally keep it.
  std::string().swap(*package_xml);

  const std::string package_dir = ebookPathDir(*package_path);
  std::map<std::string, std::string> paths_by_id;
  for (const epubManifestItem& item : pkg.items) {
    if (item.id.empty() || item.href.empty()) continue;
    // Hrefs are relative to the package document: "text/one.xhtml" beside "OEBPS/content.opf"
    // becomes "OEBPS/text/one.xhtml". When an id occurs twice the later item replaces the earlier.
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

  // The chapters, the title and the line ends between them within the text bound.
  std::vector<std::string> chapters;
  // Four bytes for "# " and the blank line after the title; "The Book" starts the count at 12.
  std::size_t held = title.size() + 4;
  bool full = false;
  // Reads one entry and keeps its text. An entry that is absent, broken or without text is passed
  // over and the next one gets its turn; a spent budget or a full text sets full, which turns the
  // later calls into no-ops.
  auto add_chapter = [&](const std::string& name) {
    if (full) return;
    if (budget.left == 0) {
      full = budget.cut = true;
      return;
    }
    base::Result<std::string> html = readZipTextFile(*zip, name, kEPUBChapterLimit, budget);
    if (!html) return;
    std::string text = htmlDocumentText(*html);
    if (text.empty()) return;
    if (held + text.size() + 2 > kConvertedTextBound) {
      full = true;
      // Cuts the text to the room left: with a bound of 100 and 90 held, 8 bytes stay and 2 go to
      // the line ends. The inner min keeps the subtraction from wrapping when a long title has
      // used up the bound alone.
      text.resize(base::TruncateBytes(text, kConvertedTextBound - std::min(kConvertedTextBound, held + 2)).size());
      if (text.empty()) return;
    }
    held += text.size() + 2;
    chapters.push_back(std::move(text));
  };
  for (const std::string& idref : pkg.spine) {
    auto it = paths_by_id.find(idref);
    if (it != paths_by_id.end()) add_chapter(it->second);
  }
  // Nothing usable came from the spine, so the archive's HTML files are tried instead. With full
  // set there is no budget or no room left for them, so the search is left out.
  if (chapters.empty() && !full) {
    std::vector<std::string> names;
    zip->ForEachName([&](const std::string& name) {
      const std::string ext = base::ToLower(ebookRawExtension(name));
      if (ext == ".html" || ext == ".htm" || ext == ".xhtml") names.push_back(name);
    });
    for (const std::string& name : names) add_chapter(name);
  }
  if (chapters.empty()) return base::Err("no extractable text in epub");
  ebookText out{ebookMarkdown(title, chapters), static_cast<int>(chapters.size()), full || budget.cut};
  if (auto [kept, over] = boundDocumentText(out.markdown); over) {
    out.markdown.resize(kept.size());
    out.cut = true;
  }
  return out;
}

base::Result<ebookText> fb2DocumentMarkdown(std::string_view file_name, std::string_view data) {
  // capture is on between the start and the end of a captured element, and buffer holds the text
  // met there so far. Both are reset at a captured end tag, so text outside such elements, a table
  // cell for example, is dropped.
  bool capture = false;
  bool in_title = false;
  std::string buffer;
  std::vector<std::string> paragraphs;
  std::vector<std::string> title_parts;
  int sections = 0;
  // The paragraphs, the title and the line ends between them within the text bound.
  std::size_t held = 0;
  bool full = false;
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
      if (capture && !full) {
        if (std::string p = normalizeEBookText(buffer); !p.empty()) {
          // The paragraph that crosses the bound is shortened to the room left, possibly to
          // nothing, and ends the collecting; full then makes the loop below stop feeding.
          if (held + p.size() + 2 > kConvertedTextBound) {
            full = true;
            p.resize(base::TruncateBytes(p, kConvertedTextBound - std::min(kConvertedTextBound, held + 2)).size());
          }
          held += p.size() + 2;
          if (!p.empty()) paragraphs.push_back(std::move(p));
        }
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
    if (in_title && held < kConvertedTextBound) {
      title_parts.emplace_back(text);
      held += text.size() + 1;
    }
    if (capture && !full && buffer.size() <= kConvertedTextBound) {
      // Pieces are trimmed and joined by a space, so an inline element leaves one around itself:
      // "Hello, ", "world" and "!" become "Hello, world !".
      if (!buffer.empty()) buffer += ' ';
      buffer.append(text);
    }
  };
  // A run of text past the bound is never held whole.
  reader.max_text = kConvertedTextBound + 1;
  // Read in pieces so that a full text stops the reading.
  constexpr std::size_t kFB2Piece = 1u << 20;
  base::Status read = reader.Begin();
  for (std::string_view rest = data; read && !full && !rest.empty(); rest.remove_prefix(std::min(rest.size(), kFB2Piece))) {
    read = reader.Feed(rest.substr(0, kFB2Piece));
  }
  // full tells the reader that the input was left early, so elements still open are then no syntax
  // error.
  if (read) read = reader.Finish(full);
  if (!read) return base::WrapErr(read.error(), "parse fb2 failed: {}");
  if (paragraphs.empty()) return base::Err("no extractable text in fb2");
  std::string title = normalizeEBookText(base::Join(title_parts, " "));
  if (title.empty()) title = ebookTitleFromFileName(file_name);
  ebookText out{ebookMarkdown(title, paragraphs), sections == 0 ? 1 : sections, full};
  // held leaves out the heading marks and a title taken from the file name, so the Markdown can
  // pass the bound although the paragraphs fit.
  if (auto [kept, over] = boundDocumentText(out.markdown); over) {
    out.markdown.resize(kept.size());
    out.cut = true;
  }
  return out;
}

base::Result<ebookText> ebookDocumentMarkdown(std::string_view file_name, std::string_view data) {
  const std::string ext = ebookExtension(file_name);
  if (ext == ".fb2") return fb2DocumentMarkdown(file_name, data);
  if (ext == ".epub") return epubDocumentMarkdown(file_name, data);
  return base::Err("unsupported ebook format: {}", ebookRawExtension(file_name));
}

}  // namespace brindell::service::summary
