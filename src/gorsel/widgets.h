// Widgets: the structured side answers (weather, stock quotes, arithmetic)
// computed beside the web research. Weather and stock come only from
// providers the application plugs in; arithmetic has a built-in provider, a
// small recursive-descent calculator over + - * / and parentheses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "gorsel/records/types.h"

namespace brindell::gorsel {

// The built-in calculator widget; it holds no state. Never fails: an
// expression it cannot evaluate gives a result carrying the error text.
class calculationWidgetProvider : public WidgetProvider {
 public:
  base::Result<WidgetResult> RunWidget(const base::Context& ctx, const std::string& query) override;
};

// The value of the first run of arithmetic characters in the text.
base::Result<double> evaluateSimpleExpression(std::string_view text);

// The calculator's cursor over one expression; blanks (space, tab, line
// feed) are skipped before every operator and operand.
class expressionParser {
 public:
  explicit expressionParser(std::string_view text) : text_(text) {}

  base::Result<double> parseExpression();
  base::Result<double> parseTerm();
  base::Result<double> parseFactor();

  void skipBlanks();
  bool atEnd() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // parentheses open around the factor being read
};

}  // namespace brindell::gorsel
