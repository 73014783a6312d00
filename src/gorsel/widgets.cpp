/*
 * Evaluates the arithmetic in a query and gathers the widget answers a classification asks for.
 * The query's first run of arithmetic characters goes to a parser whose three methods share one
 * cursor: sums are built from products, products from factors, and a parenthesised factor calls
 * back into sums. Each method stops at the first character it cannot use, so the evaluator must
 * check that nothing is left over. Failures end up as error text inside a result, which gives
 * runWidgets one entry per requested kind.
 */
#include "gorsel/widgets.h"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/text/number.h"
#include "base/text/text.h"
#include "gorsel/search_agent.h"

namespace brindell::gorsel {

namespace {

// Wider than kExpressionBlanks: a carriage return or form feed stays inside the run but is never
// skipped, so "1\r+2" ends as "unsupported expression".
constexpr std::string_view kExpressionChars = "-+*/().0123456789 \t\n\f\r";
constexpr std::string_view kExpressionBlanks = " \t\n";

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Plain decimal notation, the fewest digits that read back to the same value.
std::string PlainDecimal(double v) {
  // Fixed notation of the largest double takes 309 digits and the tiniest need about 325
  // characters, so 400 holds every finite value.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return base::FormatFloat(v);
  return std::string(buf.data(), end);
}

}  // namespace

void expressionParser::skipBlanks() {
  while (pos_ < text_.size() && kExpressionBlanks.find(text_[pos_]) != std::string_view::npos) ++pos_;
}

// Folds from the left as it reads: "2-3-4" goes 2, -1, -5. Any other character, such as a closing
// parenthesis, is left unread for the caller.
base::Result<double> expressionParser::parseExpression() {
  auto value = parseTerm();
  if (!value) return value;
  for (;;) {
    skipBlanks();
    if (atEnd() || (text_[pos_] != '+' && text_[pos_] != '-')) return value;
    const char op = text_[pos_++];
    // The operator is consumed by now, so in "2--3" the second minus reaches parseFactor as a sign
    // and the result is 5.
    auto rhs = parseTerm();
    if (!rhs) return rhs;
    *value = op == '+' ? *value + *rhs : *value - *rhs;
  }
}

// Products bind tighter because parseExpression asks for a whole term per operand: "1+2*3" adds 1
// and 6.
base::Result<double> expressionParser::parseTerm() {
  auto value = parseFactor();
  if (!value) return value;
  for (;;) {
    skipBlanks();
    if (atEnd() || (text_[pos_] != '*' && text_[pos_] != '/')) return value;
    const char op = text_[pos_++];
    auto rhs = parseFactor();
    if (!rhs) return rhs;
    // Checked on the computed divisor, so "1/(2-2.0)" fails too; a double division would give
    // infinity or NaN instead of an error.
    if (op == '/' && *rhs == 0) return base::Err("division by zero");
    *value = op == '*' ? *value * *rhs : *value / *rhs;
  }
}

constexpr int kMaxExpressionNesting = 64;

base::Result<double> expressionParser::parseFactor() {
  skipBlanks();
  if (!atEnd() && text_[pos_] == '(') {
    // Each parenthesis is one level of this recursion, and the text is the
    // user's: a bound keeps a run of them from exhausting the stack.
    if (depth_ >= kMaxExpressionNesting) return base::Err("expression nests too deeply");
    ++pos_;
    // Counts parentheses open now, not seen so far: "(1)+(2)" never goes past depth 1. The
    // decrement comes before the error check, so both outcomes restore it.
    ++depth_;
    auto value = parseExpression();
    --depth_;
    if (!value) return value;
    skipBlanks();
    if (atEnd() || text_[pos_] != ')') return base::Err("missing closing parenthesis");
    ++pos_;
    return value;
  }
  // A sign belongs to the number only when digits follow it directly.
  const std::size_t start = pos_;
  if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
  while (!atEnd() && IsNumberChar(text_[pos_])) ++pos_;
  // Nothing consumed means no operand at all, as after "1+". A lone sign has moved the cursor, so
  // "-(2)" fails below as an invalid number "-".
  if (pos_ == start) return base::Err("expected number");
  const std::string_view number = text_.substr(start, pos_ - start);
  auto value = base::ParseFloat(number);
  if (!value) return base::Err("invalid number {}", base::Quote(number));
  return *value;
}

base::Result<double> evaluateSimpleExpression(std::string_view text) {
  // The leftmost run of expression characters, even when that run is only
  // the blank between two words: a question phrased before its numbers
  // has no expression to read.
  std::string_view run;
  if (std::size_t from = text.find_first_of(kExpressionChars); from != std::string_view::npos) {
    std::size_t to = text.find_first_not_of(kExpressionChars, from);
    run = text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
  }
  run = base::TrimSpace(run);
  if (run.empty()) return base::Err("no arithmetic expression found");
  expressionParser parser(run);
  auto value = parser.parseExpression();
  if (!value) return value;
  parser.skipBlanks();
  // In "1 2" the parser stops at the 2; without this check the answer would be 1.
  if (!parser.atEnd()) return base::Err("unsupported expression");
  return value;
}

base::Result<WidgetResult> calculationWidgetProvider::RunWidget(const base::Context&, const std::string& query) {
  WidgetResult r{.Kind = std::string(kWidgetCalculation), .Query = query};
  auto value = evaluateSimpleExpression(query);
  if (!value) {
    r.Error = value.error().message();
    return r;
  }
  r.Title = "Calculation";
  r.Content = PlainDecimal(*value);
  r.Data = base::Json{{"value", *value}};
  return r;
}

std::vector<WidgetResult> SearchAgent::runWidgets(const base::Context& ctx, const std::string& query,
                                                  const Classification& classification) const {
  calculationWidgetProvider calculator;
  struct Slot {
    bool needed;
    std::string_view kind;
    WidgetProvider* provider;
  };
  const Slot slots[] = {
      {classification.NeedWeather, kWidgetWeather, WidgetProviders.Weather.get()},
      {classification.NeedStock, kWidgetStock, WidgetProviders.Stock.get()},
      {classification.NeedCalc, kWidgetCalculation,
       WidgetProviders.Calculation ? WidgetProviders.Calculation.get() : &calculator},
  };
  std::vector<WidgetResult> out;
  for (const Slot& slot : slots) {
    if (!slot.needed) continue;
    // Kind and query are set first so that both error branches carry them; a provider's answer
    // replaces the whole value, hence the refill of empty fields after it.
    WidgetResult r{.Kind = std::string(slot.kind), .Query = query};
    if (!slot.provider) {
      r.Error = "widget provider is not configured";
    } else if (auto got = slot.provider->RunWidget(ctx, query); !got) {
      r.Error = got.error().message();
    } else {
      r = std::move(*got);
      if (r.Kind.empty()) r.Kind = std::string(slot.kind);
      if (r.Query.empty()) r.Query = query;
    }
    // Copied before the event takes r by move; the other order would store a moved-from result.
    out.push_back(r);
    if (OnSearchEvent) {
      SearchEvent e{.Type = std::string(kEventWidget), .Query = query, .Widget = std::move(r)};
      OnSearchEvent(ctx, e);
    }
  }
  return out;
}

}  // namespace brindell::gorsel
