#include "service/summary/convert/direct_text.h"

#include "base/text/text.h"
#include "service/summary/convert/bounds.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brindell::service::summary {

namespace {

using LanguageTable = std::unordered_map<std::string_view, std::string_view>;

const LanguageTable& directTextFileNameLanguages() {
  static const LanguageTable table = {
      {"dockerfile", "dockerfile"},
      {"makefile", "makefile"},
      {"cmakelists.txt", "cmake"},
      {"readme", "markdown"},
      {"license", "text"},
      {"copying", "text"},
      {"changelog", "markdown"},
      {"authors", "text"},
      {"contributors", "text"},
      {".env", "dotenv"},
      {".gitignore", "gitignore"},
      {".gitattributes", "gitattributes"},
      {".editorconfig", "editorconfig"},
      {".npmrc", "ini"},
      {".yarnrc", "yaml"},
      {".prettierrc", "json"},
      {".eslintrc", "json"},
      {".dockerignore", "gitignore"},
      {"requirements.txt", "text"},
      {"go.mod", "go"},
      {"go.sum", "text"},
  };
  return table;
}

const LanguageTable& directTextExtensionLanguages() {
  static const LanguageTable table = [] {
    const std::pair<std::string_view, std::vector<std::string_view>> groups[] = {
        {"text", {".txt", ".text", ".log", ".out", ".err"}},
        {"markdown", {".md", ".markdown", ".mdown", ".mkd", ".vuepress"}},
        {"rst", {".rst"}},
        {"asciidoc", {".adoc", ".asciidoc"}},
        {"org", {".org"}},
        {"csv", {".csv"}},
        {"tsv", {".tsv"}},
        {"json", {".json", ".ipynb"}},
        {"jsonl", {".jsonl", ".ndjson"}},
        {"yaml", {".yaml", ".yml"}},
        {"toml", {".toml"}},
        {"ini", {".ini", ".cfg"}},
        {"conf", {".conf", ".config"}},
        {"properties", {".properties"}},
        {"dotenv", {".env"}},
        {"xml", {".xml", ".svg"}},
        {"html", {".html", ".htm", ".xhtml"}},
        {"css", {".css"}},
        {"scss", {".scss"}},
        {"sass", {".sass"}},
        {"less", {".less"}},
        {"sql", {".sql"}},
        {"graphql", {".graphql", ".gql"}},
        {"go", {".go"}},
        {"python", {".py", ".pyw"}},
        {"javascript", {".js", ".mjs", ".cjs"}},
        {"jsx", {".jsx"}},
        {"typescript", {".ts", ".mts", ".cts"}},
        {"tsx", {".tsx"}},
        {"vue", {".vue"}},
        {"svelte", {".svelte"}},
        {"java", {".java"}},
        {"kotlin", {".kt", ".kts"}},
        {"scala", {".scala"}},
        {"c", {".c", ".h"}},
        {"cpp", {".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"}},
        {"csharp", {".cs"}},
        {"fsharp", {".fs", ".fsx"}},
        {"vb", {".vb"}},
        {"rust", {".rs"}},
        {"swift", {".swift"}},
        {"dart", {".dart"}},
        {"php", {".php"}},
        {"ruby", {".rb"}},
        {"perl", {".pl", ".pm"}},
        {"lua", {".lua"}},
        {"r", {".r"}},
        {"julia", {".jl"}},
        {"matlab", {".m"}},
        {"objective-c", {".mm"}},
        {"bash", {".sh", ".bash"}},
        {"zsh", {".zsh"}},
        {"fish", {".fish"}},
        {"powershell", {".ps1"}},
        {"batch", {".bat", ".cmd"}},
        {"dockerfile", {".dockerfile"}},
        {"gradle", {".gradle"}},
        {"cmake", {".cmake"}},
        {"makefile", {".make"}},
        {"elixir", {".ex", ".exs"}},
        {"erlang", {".erl", ".hrl"}},
        {"clojure", {".clj", ".cljs", ".edn"}},
        {"haskell", {".hs", ".lhs"}},
        {"ocaml", {".ml", ".mli"}},
        {"nim", {".nim"}},
        {"zig", {".zig"}},
        {"tex", {".tex"}},
        {"bibtex", {".bib"}},
        {"srt", {".srt"}},
        {"vtt", {".vtt"}},
        {"diff", {".diff", ".patch"}},
    };
    LanguageTable t;
    for (const auto& [tag, extensions] : groups) {
      for (std::string_view ext : extensions) t.emplace(ext, tag);
    }
    return t;
  }();
  return table;
}

// Kinds taken as they are; every other tag is fenced.
bool directTextTakenUnchanged(std::string_view tag) { return tag == "text" || tag == "markdown"; }

}  // namespace

std::optional<std::string> directTextDocumentLanguage(std::string_view file_name) {
  const std::string key = base::ToLower(base::TrimSpace(documentBaseName(file_name)));
  if (auto it = directTextFileNameLanguages().find(key); it != directTextFileNameLanguages().end()) {
    return std::string(it->second);
  }
  const std::size_t dot = key.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = base::ToLower(base::TrimSpace(std::string_view(key).substr(dot)));
  if (auto it = directTextExtensionLanguages().find(ext); it != directTextExtensionLanguages().end()) {
    return std::string(it->second);
  }
  return std::nullopt;
}

documentCacheSource newDirectTextDocumentCacheSource(std::string_view file_name, std::string_view data) {
  documentCacheSource source = newDocumentCacheSource(file_name, data, "builtin");
  source.Parser = "text";
  return source;
}

std::string directTextMarkdownFence(std::string_view text) {
  // A run of n tildes holds every shorter one, so one past the longest run
  // is the shortest fence the text lacks.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '~' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '~');
}

namespace {

std::string directTextHeading(std::string_view file_name) {
  std::string heading = base::TrimmedCopy(documentBaseName(file_name));
  if (heading.empty()) heading = "document";
  return heading;
}

}  // namespace

std::string fencedDirectTextDocument(std::string_view file_name, std::string_view tag, std::string_view text) {
  return fencedDirectTextDocument(file_name, tag, text, directTextMarkdownFence(text));
}

std::string fencedDirectTextDocument(std::string_view file_name, std::string_view tag, std::string_view text,
                                     std::string_view fence) {
  return fmt::format("# {}\n\n{}{}\n{}\n{}\n", directTextHeading(file_name), fence, tag, text, fence);
}

base::Result<std::string> directTextDocumentMarkdown(std::string_view file_name, std::string_view data, bool* cut) {
  if (!base::IsValidUTF8(data)) return base::Err("plain text document must be UTF-8 encoded");
  const std::string tag = directTextDocumentLanguage(file_name).value_or("");
  if (directTextTakenUnchanged(tag)) {
    auto [kept, over] = boundDocumentText(data);
    if (cut != nullptr) *cut = over;
    return std::string(kept);
  }
  // The heading, the two fences and the line ends come out of the bound too.
  // A fence is at most one tilde longer than the text it holds, so a third of
  // what is left always fits; the whole room is tried first.
  const std::size_t fixed = directTextHeading(file_name).size() + tag.size() + 7;
  const std::size_t room = kConvertedTextBound - std::min(kConvertedTextBound, fixed);
  auto [kept, over] = boundDocumentText(data, room - std::min<std::size_t>(room, 6));
  std::string fence = directTextMarkdownFence(kept);
  if (over && fixed + kept.size() + 2 * fence.size() > kConvertedTextBound) {
    kept = boundDocumentText(data, (room - std::min<std::size_t>(room, 2)) / 3).first;
    fence = directTextMarkdownFence(kept);
  }
  if (cut != nullptr) *cut = over;
  return fencedDirectTextDocument(file_name, tag, kept, fence);
}

}  // namespace brindell::service::summary
