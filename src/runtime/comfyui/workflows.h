// The ComfyUI workflow templates: node graphs in the server's JSON format,
// carried as built-in files, whose string values may hold "{{name}}"
// placeholders. WorkflowManager loads them once when the runtime is built and
// renders one per request with a table of typed values; the prompt
// operations submit the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/embed.h"
#include "base/error/error.h"
#include "base/text/json.h"
#include "logger/logger.h"

namespace brindell::runtime::comfyui {

// The built-in folder the templates are listed from.
inline constexpr std::string_view kWorkflowTemplateDir = "workflows/comfyui";

struct WorkflowTemplate {
  std::string Name;     // the file name without ".json"
  std::string Type;     // same as Name; error messages name the template by it
  std::string RawJSON;  // the file's bytes, never modified
};

// One value of a render: text, an exact 64-bit integer or a floating number.
using WorkflowValue = std::variant<std::string, std::int64_t, double>;
using WorkflowValues = std::map<std::string, WorkflowValue, std::less<>>;

// The built-in tree holding "workflows/comfyui/*.json".
const base::EmbeddedTree& BuiltinWorkflowFiles();

class WorkflowManager {
 public:
  explicit WorkflowManager(std::shared_ptr<logger::Logger> log);

  // Loads every "*.json" directly in the built-in template folder.
  base::Status LoadTemplates();
  // The same from another tree; a name already loaded is replaced. Fails
  // only when the folder cannot be listed, and then loads nothing.
  base::Status LoadTemplatesFrom(const base::EmbeddedTree& tree);
  // "workflow template '<name>' not found" when it is not loaded.
  base::Result<WorkflowTemplate> GetTemplate(std::string_view name) const;
  // The template with its placeholders replaced, as compact JSON. Every call
  // starts from the stored bytes, so renders never see each other.
  base::Result<std::string> RenderWorkflow(const WorkflowTemplate& tmpl, const WorkflowValues& values) const;

 private:
  std::shared_ptr<logger::Logger> log_;
  std::map<std::string, WorkflowTemplate, std::less<>> templates_;  // written only while loading
};

// True iff raw parses as an object without members or as null.
bool isEmptyObject(std::string_view raw);
// Replaces placeholders in every string of value, recursively; member names stay.
base::Json replacePlaceholders(base::Json value, const WorkflowValues& values);
// A string that is exactly one known placeholder becomes that value with its
// own type; otherwise each known placeholder inside is replaced by the
// value's text and unknown ones stay as written.
base::Json replacePlaceholderString(const std::string& text, const WorkflowValues& values);

}  // namespace brindell::runtime::comfyui
