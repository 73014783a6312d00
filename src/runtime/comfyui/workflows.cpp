/*
 * Loading copies each template's text into a map without parsing it, so malformed JSON surfaces
 * only when that template is rendered. A render parses the stored text, walks the tree replacing
 * string values and encodes it again. Values go in after parsing, so quotes or braces in a prompt
 * cannot break the JSON. The map has no lock: loading must be over before other threads look
 * templates up.
 */
#include "runtime/comfyui/workflows.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/text/text.h"
#include "embedded/comfyui_workflows.h"

namespace brindell::runtime::comfyui {

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One "{{name}}" found in a text: where it starts, its length and its name.
struct Placeholder {
  std::size_t pos = 0;
  std::size_t len = 0;
  std::string_view name;
};

// The leftmost placeholder at or after from: two opening braces, one or more
// word characters, two closing braces, nothing else between them.
std::optional<Placeholder> FindPlaceholder(std::string_view text, std::size_t from) {
  // A failed opening moves the search on by one character, not two, because braces may overlap. In
  // "{{{steps}}}" the try at 0 meets a third brace and an empty name; the try at 1 matches
  // "{{steps}}".
  for (std::size_t i = text.find("{{", from); i != std::string_view::npos; i = text.find("{{", i + 1)) {
    std::size_t j = i + 2;
    while (j < text.size() && IsWordChar(text[j])) ++j;
    // j never passes text.size(), so compare cannot throw; at the end of the text it compares an
    // empty rest and fails. The name is a view into text, which must outlive the Placeholder.
    if (j > i + 2 && text.compare(j, 2, "}}") == 0) return Placeholder{i, j + 2 - i, text.substr(i + 2, j - i - 2)};
  }
  return std::nullopt;
}

// Used only inside longer strings, where the value's type is lost: 7.0 is written as "7". A
// further alternative in WorkflowValue would still compile here but make std::get<double> throw.
std::string ValueText(const WorkflowValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return base::FormatFloat(std::get<double>(v));
}

// Integers stay integers instead of passing through double, which cannot hold every value above
// 2^53.
base::Json ValueJSON(const WorkflowValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return std::get<double>(v);
}

}  // namespace

const base::EmbeddedTree& BuiltinWorkflowFiles() { return embedded::comfyui_workflows(); }

WorkflowManager::WorkflowManager(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {}

base::Status WorkflowManager::LoadTemplates() { return LoadTemplatesFrom(BuiltinWorkflowFiles()); }

base::Status WorkflowManager::LoadTemplatesFrom(const base::EmbeddedTree& tree) {
  auto entries = tree.List(kWorkflowTemplateDir);
  if (!entries) {
    return base::WrapErr(base::Error(fmt::format("open {}: file does not exist", kWorkflowTemplateDir)),
                         "failed to read workflow templates directory: {}");
  }
  for (const auto& entry : *entries) {
    if (entry.is_dir || !base::HasSuffix(entry.name, ".json")) continue;
    auto bytes = tree.Read(fmt::format("{}/{}", kWorkflowTemplateDir, entry.name));
    if (!bytes) {
      log_->Warn("failed to read workflow template", {{"file", entry.name}, {"error", "file does not exist"}});
      continue;
    }
    // The suffix test above guarantees the five characters of ".json", so the subtraction cannot
    // wrap: "a.json" becomes "a".
    std::string name = entry.name.substr(0, entry.name.size() - 5);
    templates_[name] = WorkflowTemplate{name, name, std::string(*bytes)};
    log_->Info("loaded workflow template", {{"type", name}, {"file", entry.name}});
  }
  log_->Info("workflow templates loaded", {{"count", templates_.size()}});
  return base::Ok();
}

base::Result<WorkflowTemplate> WorkflowManager::GetTemplate(std::string_view name) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return base::Err("workflow template '{}' not found", name);
  return it->second;
}

base::Result<std::string> WorkflowManager::RenderWorkflow(const WorkflowTemplate& tmpl,
                                                          const WorkflowValues& values) const {
  // Text that does not parse returns false here and goes on to the parse below, which reports the
  // parser's reason.
  if (isEmptyObject(tmpl.RawJSON)) {
    return base::Err("workflow template '{}' is not configured, please provide workflow content", tmpl.Type);
  }
  auto graph = base::ParseJSON(tmpl.RawJSON);
  if (!graph) return base::WrapErr(graph.error(), "failed to parse workflow template '{}': {}", tmpl.Type);
  // The shared encoder writes whole numbers without a fraction, so link
  // indices and integer inputs reach the server as integers.
  return base::EncodeJSON(replacePlaceholders(std::move(*graph), values));
}

bool isEmptyObject(std::string_view raw) {
  auto v = base::ParseJSON(raw);
  return v && (v->is_null() || (v->is_object() && v->empty()));
}

base::Json replacePlaceholders(base::Json value, const WorkflowValues& values) {
  if (value.is_object() || value.is_array()) {
    // Iterating an object yields its values, not its keys, which is why member names stay. A
    // replaced value is not walked again.
    for (auto& member : value) member = replacePlaceholders(std::move(member), values);
    return value;
  }
  if (value.is_string()) return replacePlaceholderString(value.get<std::string>(), values);
  return value;
}

base::Json replacePlaceholderString(const std::string& text, const WorkflowValues& values) {
  auto first = FindPlaceholder(text, 0);
  if (!first) return text;
  if (first->pos == 0 && first->len == text.size()) {
    auto it = values.find(first->name);
    return it == values.end() ? base::Json(text) : ValueJSON(it->second);
  }
  std::string out;
  std::size_t done = 0;
  // The search goes on in text, never in out, so braces brought in by a value are not expanded.
  // For "a {{steps}} b" the match is at 2 with length 9: "a " and "5" are appended, done becomes
  // 11, and the tail " b" follows after the loop.
  for (auto p = first; p; p = FindPlaceholder(text, p->pos + p->len)) {
    out.append(text, done, p->pos - done);
    auto it = values.find(p->name);
    if (it == values.end()) {
      out.append(text, p->pos, p->len);
    } else {
      out += ValueText(it->second);
    }
    done = p->pos + p->len;
  }
  out.append(text, done);
  return out;
}

}  // namespace brindell::runtime::comfyui
