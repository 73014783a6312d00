// Tools as agents call them. A CallableTool takes the run's context (which
// carries the current invocation) and the model's JSON arguments and returns
// a JSON result or an error; the agent hands an error's text to the model.
// Optional capabilities are small mixins found by dynamic_cast. A ToolSet
// gives a named group of tools, whose tools then answer ToolSetName.
#pragma once

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <memory>
#include <string>
#include <vector>

namespace brindell::agent::tool {

using model::ToolDeclaration;

class Tool : public model::Tool {};

class CallableTool : public Tool {
 public:
  // Runs the tool on the model's arguments (a JSON object; null when the
  // model sent none).
  virtual base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) = 0;
};

// A tool whose result closes its step: the agent does not ask the model to
// summarise it in a further turn.
class SummarizationSkipper {
 public:
  virtual ~SummarizationSkipper() = default;
  virtual bool SkipSummarization() const = 0;
};

// A tool that came from a named tool set.
class ToolSetNamer {
 public:
  virtual ~ToolSetNamer() = default;
  virtual std::string ToolSetName() const = 0;
};

// A tool that searches a knowledge index.
class KnowledgeIndexNamer {
 public:
  virtual ~KnowledgeIndexNamer() = default;
  virtual std::string KnowledgeIndexName() const = 0;
};

bool SkipsSummarization(const model::Tool& t);
// The tool set's name, or "" for a tool of no set.
std::string ToolSetNameOf(const model::Tool& t);
std::string KnowledgeIndexNameOf(const model::Tool& t);

class ToolSet {
 public:
  virtual ~ToolSet() = default;
  // The set's tools for this run; they answer ToolSetName with Name().
  virtual std::vector<std::shared_ptr<Tool>> Tools(const base::Context& ctx) = 0;
  virtual std::string Name() const = 0;
  virtual base::Status Close() = 0;
};

// t as a tool of the set called set_name; calls and capabilities pass through.
std::shared_ptr<Tool> InToolSet(std::shared_ptr<Tool> t, std::string set_name);

// A named set over a fixed list of tools; Close does nothing.
std::shared_ptr<ToolSet> NewStaticToolSet(std::string name, std::vector<std::shared_ptr<Tool>> tools);

}  // namespace brindell::agent::tool
