// Function tools: a tool from a name, a description and a body over a typed
// argument record. The record declares its fields once (base/text/fields.h); the
// input schema has one property per field, typed from the field's C++ type,
// and lists every field that is neither std::optional nor kOmitEmpty as
// required. Arguments are decoded strictly; a decode error is the call's error.
#pragma once

#include "agent/model/schema.h"
#include "agent/tool/tool.h"
#include "base/text/fields.h"
#include "base/text/record_json.h"

#include <functional>
#include <map>
#include <type_traits>

namespace brindell::agent::tool {

namespace function_detail {

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {};

template <class T>
model::Schema SchemaOf();

struct SchemaVisitor {
  model::Schema* out;
  const std::map<std::string, std::string>* descriptions;

  template <class F>
  void operator()(const char* key, F&, unsigned flags = base::kFieldPlain) {
    model::Schema p = SchemaOf<F>();
    if (descriptions) {
      if (auto it = descriptions->find(key); it != descriptions->end()) p.description = it->second;
    }
    out->properties[key] = std::move(p);
    if (!Optional<F>::value && (flags & base::kOmitEmpty) == 0) out->required.push_back(key);
  }
};

template <class T>
model::Schema SchemaOf() {
  model::Schema s;
  if constexpr (Optional<T>::value) {
    return SchemaOf<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    s.type = "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    s.type = "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    s.type = "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    s.type = "string";
  } else if constexpr (base::DeclaresFields<T>) {
    s.type = "object";
    T probe{};
    SchemaVisitor v{&s, nullptr};
    Fields(v, probe);
  } else if constexpr (requires { typename T::value_type; } &&
                       std::is_same_v<T, std::vector<typename T::value_type>>) {
    s.type = "array";
    s.items = std::make_shared<model::Schema>(SchemaOf<typename T::value_type>());
  } else {
    s.type = "object";  // maps and free JSON
  }
  return s;
}

}  // namespace function_detail

// The input schema of an argument record, with per-field descriptions.
template <class Args>
model::Schema SchemaFor(const std::map<std::string, std::string>& descriptions = {}) {
  model::Schema s;
  s.type = "object";
  Args probe{};
  function_detail::SchemaVisitor v{&s, &descriptions};
  Fields(v, probe);
  return s;
}

struct FunctionToolOptions {
  std::map<std::string, std::string> descriptions;  // by field key
  bool skip_summarization = false;
};

template <class Args>
class FunctionTool : public CallableTool, public SummarizationSkipper {
 public:
  using Body = std::function<base::Result<base::Json>(const base::Context&, const Args&)>;

  FunctionTool(std::string name, std::string description, Body body, FunctionToolOptions options = {})
      : decl_{.name = std::move(name),
              .description = std::move(description),
              .input_schema = model::SchemaToJSON(SchemaFor<Args>(options.descriptions))},
        body_(std::move(body)),
        skip_(options.skip_summarization) {}

  ToolDeclaration Declaration() const override { return decl_; }
  bool SkipSummarization() const override { return skip_; }

  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override {
    Args a{};
    if (!args.is_null()) {
      if (auto st = base::ReadJSONStrict(args, a); !st) return tl::unexpected(st.error());
    }
    return body_(ctx, a);
  }

 private:
  ToolDeclaration decl_;
  Body body_;
  bool skip_;
};

template <class Args>
std::shared_ptr<FunctionTool<Args>> NewFunctionTool(std::string name, std::string description,
                                                    typename FunctionTool<Args>::Body body,
                                                    FunctionToolOptions options = {}) {
  return std::make_shared<FunctionTool<Args>>(std::move(name), std::move(description), std::move(body),
                                              std::move(options));
}

}  // namespace brindell::agent::tool
