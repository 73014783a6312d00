/*
 * Finds the optional capabilities of a tool by dynamic_cast and wraps tools so that they answer to
 * a set's name. The wrapper has all three capability mixins and runs the same lookups on the tool
 * inside it, so a caller that asks the wrapper gets the inner tool's answer. A static set stores
 * its tools unwrapped and wraps them at each Tools call.
 */
#include "agent/tool/tool.h"

namespace brindell::agent::tool {

bool SkipsSummarization(const model::Tool& t) {
  auto* s = dynamic_cast<const SummarizationSkipper*>(&t);
  return s != nullptr && s->SkipSummarization();
}

std::string ToolSetNameOf(const model::Tool& t) {
  auto* n = dynamic_cast<const ToolSetNamer*>(&t);
  return n ? n->ToolSetName() : "";
}

std::string KnowledgeIndexNameOf(const model::Tool& t) {
  auto* n = dynamic_cast<const KnowledgeIndexNamer*>(&t);
  return n ? n->KnowledgeIndexName() : "";
}

namespace {

// Since SetTool has the mixins whatever it wraps, a successful cast proves nothing about the inner
// tool. The returned value does: it is false or "" where the inner tool lacks the capability.
class SetTool : public CallableTool, public SummarizationSkipper, public ToolSetNamer, public KnowledgeIndexNamer {
 public:
  SetTool(std::shared_ptr<Tool> inner, std::string set) : inner_(std::move(inner)), set_(std::move(set)) {}
  ToolDeclaration Declaration() const override { return inner_->Declaration(); }
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override {
    // Tool itself has no Call, so a tool that cannot run becomes an error result here, at call
    // time, not when the set is built.
    auto* c = dynamic_cast<CallableTool*>(inner_.get());
    if (c == nullptr) return base::Err("tool {} is not callable", inner_->Declaration().name);
    return c->Call(ctx, args);
  }
  bool SkipSummarization() const override { return SkipsSummarization(*inner_); }
  std::string ToolSetName() const override { return set_; }
  std::string KnowledgeIndexName() const override { return KnowledgeIndexNameOf(*inner_); }

 private:
  std::shared_ptr<Tool> inner_;
  std::string set_;
};

class StaticToolSet : public ToolSet {
 public:
  StaticToolSet(std::string name, std::vector<std::shared_ptr<Tool>> tools)
      : name_(std::move(name)), tools_(std::move(tools)) {}
  std::vector<std::shared_ptr<Tool>> Tools(const base::Context&) override {
    std::vector<std::shared_ptr<Tool>> out;
    for (const auto& t : tools_) out.push_back(InToolSet(t, name_));
    return out;
  }
  std::string Name() const override { return name_; }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string name_;
  std::vector<std::shared_ptr<Tool>> tools_;
};

}  // namespace

std::shared_ptr<Tool> InToolSet(std::shared_ptr<Tool> t, std::string set_name) {
  return std::make_shared<SetTool>(std::move(t), std::move(set_name));
}

std::shared_ptr<ToolSet> NewStaticToolSet(std::string name, std::vector<std::shared_ptr<Tool>> tools) {
  return std::make_shared<StaticToolSet>(std::move(name), std::move(tools));
}

}  // namespace brindell::agent::tool
