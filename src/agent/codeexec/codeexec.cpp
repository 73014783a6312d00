/*
 * Turns text into things that can be run: fenced blocks of a model's answer become CodeBlocks, and
 * a command line becomes an argument vector. Both parsers are single forward scans that keep no
 * state between calls. They treat unfinished input differently: an unclosed block is dropped
 * silently, an unclosed quote is an error.
 */
#include "agent/codeexec/codeexec.h"

#include "base/text/text.h"

namespace brindell::agent::codeexec {

std::vector<CodeBlock> ExtractCodeBlocks(std::string_view text, const CodeBlockDelimiter& d) {
  std::vector<CodeBlock> out;
  if (d.start.empty() || d.end.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find(d.start, pos);
    if (open == std::string_view::npos) break;
    std::size_t line_end = text.find('\n', open + d.start.size());
    if (line_end == std::string_view::npos) break;
    std::string_view info = base::TrimSpace(text.substr(open + d.start.size(), line_end - open - d.start.size()));
    // The search starts after the info line, and pos later moves past the closer; with equal
    // fences, a closer would otherwise be taken for the next opener.
    std::size_t close = text.find(d.end, line_end + 1);
    if (close == std::string_view::npos) break;
    CodeBlock b;
    b.language = base::ToLowerASCII(info.substr(0, info.find_first_of(" \t")));
    b.code = std::string(text.substr(line_end + 1, close - line_end - 1));
    out.push_back(std::move(b));
    pos = close + d.end.size();
  }
  return out;
}

std::shared_ptr<Engine> EngineOf(CodeExecutor& executor) {
  auto* p = dynamic_cast<EngineProvider*>(&executor);
  return p ? p->GetEngine() : nullptr;
}

base::Result<std::vector<std::string>> SplitCommand(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::exchange(word, ""));
      in_word = false;
      continue;
    }
    // Set before the quotes are looked at, so that "" still yields an empty word.
    in_word = true;
    if (c == '\\') {
      if (++i == line.size()) return base::Err("command ends inside an escape");
      word += line[i];
    } else if (c == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return base::Err("command has an unfinished single quote");
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == line.size()) return base::Err("command has an unfinished double quote");
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += line[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace brindell::agent::codeexec
