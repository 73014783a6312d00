/*
 * Fills in a job's task text, a small template language with print actions, if blocks and
 * comparisons over the run's counters. The text passes through four stages: split cuts it into
 * plain text and actions, lex and ExprParser turn an action into an expression, parseNodes builds
 * the tree of nested blocks, and Executor walks that tree to append the output. Errors from any
 * stage travel back as results, and renderScheduledRunTask, the entry for scheduled runs, logs
 * them and falls back to the unrendered text.
 */
#include "service/work/cron/task_template.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "base/text/text.h"
#include "logger/logger.h"

namespace brindell::service::work::cron {

namespace {

using Value = std::variant<std::int64_t, bool, std::string>;

// One struct covers the three kinds, and kind tells which members count. Arguments are nested
// expressions, so the tree is as deep as the parentheses in the source.
struct Expr {
  enum Kind { kField, kLiteral, kCall } kind = kLiteral;
  std::vector<std::string> path;  // kField: the names after the dots
  Value literal;                  // kLiteral
  std::string func;               // kCall
  std::vector<Expr> args;         // kCall
};

// Text nodes use only text, print nodes only expr. For an if node, expr is the condition and the
// two lists are its branches; an absent else is simply an empty list.
struct Node {
  enum Kind { kText, kPrint, kIf } kind = kText;
  std::string text;
  Expr expr;
  std::vector<Node> then, otherwise;
};

// These names act as functions only at the start of an action or right after an opening
// parenthesis. In an argument's place they are refused as undefined, so a nested call needs its
// own parentheses.
const std::set<std::string, std::less<>> kFuncs = {"eq", "ne", "lt", "le", "gt", "ge", "and", "or", "not"};

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// The prefix is more than wording: renderScheduledRunTask looks at it to tell a parse failure from
// an execution failure.
base::Error parseError(std::string_view what) { return base::Error(fmt::format("template: parse: {}", what)); }

// A task is written by a user or a model, and both its parentheses and its
// if blocks (else-if links included) are read, run and freed by recursion:
// deeper nesting than this is refused rather than left to exhaust the stack.
constexpr int kMaxTemplateNesting = 100;
base::Error execError(std::string_view what) { return base::Error(fmt::format("template: exec: {}", what)); }

// The tokens of one action's content.
base::Result<std::vector<std::string>> lex(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      // Skips two characters at a backslash so that an escaped quote does not end the string. A
      // backslash at the very end moves j past the size, which the check below reports as
      // unterminated.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      if (j >= s.size()) return tl::unexpected(parseError("unterminated quoted string"));
      // The token keeps its quotes, so the parser can tell the string "true" from the word true.
      out.emplace_back(s.substr(i, j + 1 - i));
      i = j + 1;
    } else {
      std::size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '(' && s[j] != ')') ++j;
      // This branch starts on a character that is no blank, parenthesis or quote, so j moves at
      // least once: tokens are never empty, and the parser may read their first character.
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

class ExprParser {
 public:
  explicit ExprParser(std::vector<std::string> toks) : toks_(std::move(toks)) {}

  // Reads either a function with its arguments or one single operand. It does not check what
  // follows: the caller must test atEnd or take the closing parenthesis, which is where the second
  // value in "1 2" is refused.
  base::Result<Expr> command() {
    if (pos_ >= toks_.size()) return tl::unexpected(parseError("missing value"));
    if (kFuncs.contains(toks_[pos_])) {
      Expr call{Expr::kCall};
      call.func = toks_[pos_++];
      // Stops at a closing parenthesis without consuming it, because it belongs to the operand
      // that opened it. At the top level a stray one is left over and fails the caller's atEnd
      // check.
      while (pos_ < toks_.size() && toks_[pos_] != ")") {
        base::Result<Expr> arg = operand();
        if (!arg) return arg;
        call.args.push_back(std::move(*arg));
      }
      return call;
    }
    return operand();
  }

  bool atEnd() const { return pos_ == toks_.size(); }
  bool take(std::string_view t) {
    if (pos_ < toks_.size() && toks_[pos_] == t) {
      ++pos_;
      return true;
    }
    return false;
  }

 private:
  base::Result<Expr> operand() {
    if (pos_ >= toks_.size()) return tl::unexpected(parseError("missing value"));
    std::string t = toks_[pos_++];
    if (t == "(") {
      // Counts only parentheses open at the same time: 100 nested ones pass and the next is
      // refused, while any number may stand side by side.
      if (depth_ >= kMaxTemplateNesting) return tl::unexpected(parseError("template nests too deeply"));
      ++depth_;
      base::Result<Expr> inner = command();
      --depth_;
      if (!inner) return inner;
      if (!take(")")) return tl::unexpected(parseError("unclosed left paren"));
      return inner;
    }
    if (t.size() > 1 && t[0] == '.') {
      Expr field{Expr::kField};
      // An empty part means a doubled or trailing dot, as in ".Cron..MaxRuns" or ".Cron.". Whether
      // the field exists is decided only at execution.
      for (std::string_view part : base::Split(std::string_view(t).substr(1), ".")) {
        if (part.empty()) return tl::unexpected(parseError(fmt::format("bad field {}", t)));
        field.path.emplace_back(part);
      }
      return field;
    }
    if (t == "true" || t == "false") return Expr{Expr::kLiteral, {}, Value(t == "true")};
    if (t[0] == '"') {
      std::string text;
      // The loop leaves out both quotes. A backslash is dropped and the character after it kept as
      // it is; the bound on i + 2 keeps that character from being the closing quote.
      for (std::size_t i = 1; i + 1 < t.size(); ++i) text += t[i] == '\\' && i + 2 < t.size() ? t[++i] : t[i];
      return Expr{Expr::kLiteral, {}, Value(text)};
    }
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole token must be a number that fits 64 bits. "3x" stops early and a number that is
    // too large sets ec, so both end in the error below.
    if (ec == std::errc() && end == t.data() + t.size()) return Expr{Expr::kLiteral, {}, Value(n)};
    return tl::unexpected(parseError(fmt::format("function {} not defined", base::Quote(t))));
  }

  std::vector<std::string> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // parentheses open around the operand being read
};

struct Action {
  enum Kind { kPrint, kIf, kElse, kElseIf, kEnd } kind;
  Expr expr;
};

base::Result<Action> parseAction(std::string_view content) {
  base::Result<std::vector<std::string>> toks = lex(content);
  if (!toks) return tl::unexpected(toks.error());
  if (toks->empty()) return tl::unexpected(parseError("missing value for command"));
  Action a{Action::kPrint};
  std::size_t skip = 0;
  // A lone "else" is complete here. With more tokens it passes on to the "else if" check, which
  // can therefore read the second token without testing the size.
  if ((*toks)[0] == "end" || ((*toks)[0] == "else" && toks->size() == 1)) {
    if (toks->size() != 1) return tl::unexpected(parseError("unexpected text after end"));
    a.kind = (*toks)[0] == "end" ? Action::kEnd : Action::kElse;
    return a;
  }
  if ((*toks)[0] == "if") {
    a.kind = Action::kIf;
    skip = 1;
  } else if ((*toks)[0] == "else" && (*toks)[1] == "if") {
    a.kind = Action::kElseIf;
    skip = 2;
  }
  // Only the tokens after the keywords are handed over, so an "if" without a condition fails as a
  // missing value.
  ExprParser p(std::vector<std::string>(toks->begin() + static_cast<std::ptrdiff_t>(skip), toks->end()));
  base::Result<Expr> e = p.command();
  if (!e) return tl::unexpected(e.error());
  if (!p.atEnd()) return tl::unexpected(parseError("unexpected text in action"));
  a.expr = std::move(*e);
  return a;
}

// The template's pieces: text between actions and the actions themselves,
// with "{{-" and "-}}" trimming the blanks beside them.
struct Piece {
  bool action = false;
  std::string text;
};

// Cuts "a {{- .Cron.RunIndex -}} b" into the text "a", an action and the text "b".
base::Result<std::vector<Piece>> split(std::string_view s) {
  std::vector<Piece> out;
  while (!s.empty()) {
    std::size_t open = s.find("{{");
    if (open == std::string_view::npos) {
      out.push_back({false, std::string(s)});
      break;
    }
    std::string_view text = s.substr(0, open);
    std::size_t close = s.find("}}", open + 2);
    if (close == std::string_view::npos) return tl::unexpected(parseError("unclosed action"));
    std::string_view inner = s.substr(open + 2, close - open - 2);
    // The blank after the dash is required, so "{{-3}}" remains the number -3 and trims nothing.
    if (inner.starts_with("- ")) {
      text = trimRight(text);
      inner.remove_prefix(1);
    }
    bool trimAfter = inner.ends_with(" -");
    if (trimAfter) inner.remove_suffix(1);
    // Text that is empty, or became empty by trimming, yields no piece. An action is kept even
    // when blank, so that parseAction can report it.
    if (!text.empty()) out.push_back({false, std::string(text)});
    out.push_back({true, std::string(inner)});
    s = s.substr(close + 2);
    if (trimAfter) s = trimLeft(s);
  }
  return out;
}

// Parses nodes up to an else or end, which it reports through stop.
base::Result<std::vector<Node>> parseNodes(const std::vector<Piece>& pieces, std::size_t& i, Action* stop,
                                           int depth) {
  // The index i is shared by all levels of the recursion: an inner call consumes its body and the
  // closing action, and its caller carries on right behind them. Only the outermost call passes a
  // null stop.
  std::vector<Node> out;
  while (i < pieces.size()) {
    const Piece& piece = pieces[i++];
    if (!piece.action) {
      out.push_back(Node{Node::kText, piece.text});
      continue;
    }
    base::Result<Action> a = parseAction(piece.text);
    if (!a) return tl::unexpected(a.error());
    if (a->kind == Action::kPrint) {
      out.push_back(Node{Node::kPrint, {}, std::move(a->expr)});
      continue;
    }
    if (a->kind != Action::kIf) {
      // At the top level no block is open, so a stray end or else is an error. The doubled braces
      // in the format print literal ones, giving "unexpected {{end}}".
      if (!stop) return tl::unexpected(parseError(fmt::format("unexpected {{{{{}}}}}", base::TrimSpace(piece.text))));
      *stop = std::move(*a);
      return out;
    }
    int level = depth + 1;
    if (level > kMaxTemplateNesting) return tl::unexpected(parseError("template nests too deeply"));
    Node node{Node::kIf, {}, std::move(a->expr)};
    Action end{Action::kEnd};
    base::Result<std::vector<Node>> then = parseNodes(pieces, i, &end, level);
    if (!then) return then;
    node.then = std::move(*then);
    // Points to the innermost if of the chain, where the next branch belongs. For "if a, else if
    // b, else" the final else goes to b's node, not to a's. The pointer stays valid because an
    // otherwise list gets just one link, and node is moved away only after the chain is complete.
    Node* tail = &node;
    // "else if" chains nest as an if in the else branch sharing one end.
    while (end.kind == Action::kElseIf) {
      // Each link adds a level although the source looks flat, since running and freeing the tree
      // recurses through the links as well.
      if (++level > kMaxTemplateNesting) return tl::unexpected(parseError("template nests too deeply"));
      Node inner{Node::kIf, {}, std::move(end.expr)};
      end = Action{Action::kEnd, {}};
      base::Result<std::vector<Node>> body = parseNodes(pieces, i, &end, level);
      if (!body) return body;
      inner.then = std::move(*body);
      tail->otherwise.push_back(std::move(inner));
      tail = &tail->otherwise.back();
    }
    if (end.kind == Action::kElse) {
      end = Action{Action::kIf, {}};  // anything but end means none came
      base::Result<std::vector<Node>> body = parseNodes(pieces, i, &end, level);
      if (!body) return body;
      // After a plain else only end may follow; a second else or an "else if" is refused here.
      if (end.kind != Action::kEnd) return tl::unexpected(parseError("expected end"));
      tail->otherwise = std::move(*body);
    } else if (end.kind != Action::kEnd) {
      return tl::unexpected(parseError("unexpected EOF"));
    }
    out.push_back(std::move(node));
  }
  // The pieces ran out while a block was still waiting for its end.
  if (stop) return tl::unexpected(parseError("unexpected EOF"));
  return out;
}

// Zero, false and the empty string count as false. A string is judged only by its length, so
// "false" and "0" are true.
bool truth(const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const std::int64_t* n = std::get_if<std::int64_t>(&v)) return *n != 0;
  return !std::get<std::string>(v).empty();
}

std::string print(const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const std::int64_t* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return std::get<std::string>(v);
}

// Keeps a reference to the run's values, so these must outlive it.
class Executor {
 public:
  explicit Executor(const CronRunContext& run) : run_(run) {}

  base::Result<Value> eval(const Expr& e) const {
    switch (e.kind) {
      case Expr::kLiteral:
        return e.literal;
      case Expr::kField:
        return field(e.path);
      case Expr::kCall:
        return call(e);
    }
    return tl::unexpected(execError("bad expression"));
  }

  // Appends to out as it goes, so after an error out holds partial text, which executeTaskTemplate
  // does not return.
  base::Status run(const std::vector<Node>& nodes, std::string& out) const {
    for (const Node& n : nodes) {
      if (n.kind == Node::kText) {
        out += n.text;
        continue;
      }
      base::Result<Value> v = eval(n.expr);
      if (!v) return tl::unexpected(v.error());
      if (n.kind == Node::kPrint) {
        // Only the chosen branch is run, so a bad field in the other one goes unnoticed in this
        // run.
        out += print(*v);
      } else if (base::Status st = run(truth(*v) ? n.then : n.otherwise, out); !st) {
        return st;
      }
    }
    return base::Ok();
  }

 private:
  base::Result<Value> field(const std::vector<std::string>& path) const {
    if (path.size() == 2 && path[0] == "Cron") {
      const std::string& f = path[1];
      if (f == "RunIndex") return Value(run_.RunIndex);
      if (f == "HasMaxRuns") return Value(run_.HasMaxRuns);
      if (f == "MaxRuns") return Value(run_.MaxRuns);
      if (f == "RemainingRuns") return Value(run_.RemainingRuns);
      if (f == "IsFinalRun") return Value(run_.IsFinalRun);
    }
    if (path.size() == 1 && path[0] == "Cron") {
      // A bare .Cron prints the five values in braces, separated by blanks. It is a string, so
      // comparing it with a number is a type error.
      return Value(fmt::format("{{{} {} {} {} {}}}", run_.RunIndex, run_.HasMaxRuns, run_.MaxRuns, run_.RemainingRuns,
                               run_.IsFinalRun));
    }
    std::string name;
    for (const std::string& p : path) name += "." + p;
    return tl::unexpected(execError(fmt::format("can't evaluate field {}", name)));
  }

  base::Result<Value> call(const Expr& e) const {
    // All arguments are evaluated first, even for "and" and "or". An error in a later one
    // therefore fails the call although an earlier one would have decided it.
    std::vector<Value> args;
    for (const Expr& a : e.args) {
      base::Result<Value> v = eval(a);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (e.func == "not") {
      if (args.size() != 1) return tl::unexpected(execError("wrong number of args for not: want 1"));
      return Value(!truth(args[0]));
    }
    if (e.func == "and" || e.func == "or") {
      if (args.empty()) return tl::unexpected(execError(fmt::format("wrong number of args for {}", e.func)));
      // The first argument that decides, else the last one.
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        // Returns the argument itself, not a bool: "or 0 5" gives 5, "and 2 0 7" gives 0, and "and
        // 2 7" finds nothing that decides and gives the last, 7.
        if (truth(args[i]) == (e.func == "or")) return args[i];
      }
      return args.back();
    }
    if (args.size() < 2 || (e.func != "eq" && args.size() != 2)) {
      return tl::unexpected(execError(fmt::format("wrong number of args for {}", e.func)));
    }
    if (e.func == "eq") {
      // True if the first argument equals at least one of the others, so "eq .Cron.RunIndex 1 3"
      // holds for runs 1 and 3. Types are compared on the way, and a match ends the loop before
      // later arguments are checked.
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].index() != args[0].index()) return tl::unexpected(execError("incompatible types for comparison"));
        if (args[i] == args[0]) return Value(true);
      }
      return Value(false);
    }
    // Must come before the comparisons: a variant orders values of different types by their
    // position in the type list, which would give an answer without meaning.
    if (args[0].index() != args[1].index()) return tl::unexpected(execError("incompatible types for comparison"));
    if (e.func == "ne") return Value(args[0] != args[1]);
    // Bools can be tested with eq and ne but have no order.
    if (std::holds_alternative<bool>(args[0])) {
      return tl::unexpected(execError("invalid type for comparison"));
    }
    const Value& a = args[0];
    const Value& b = args[1];
    // Both sides hold the same type here. Strings compare character by character, so "10" is less
    // than "9".
    if (e.func == "lt") return Value(a < b);
    if (e.func == "le") return Value(a <= b);
    if (e.func == "gt") return Value(a > b);
    return Value(a >= b);
  }

  const CronRunContext& run_;
};

}  // namespace

base::Result<std::string> executeTaskTemplate(std::string_view text, const CronRunContext& run) {
  base::Result<std::vector<Piece>> pieces = split(text);
  if (!pieces) return tl::unexpected(pieces.error());
  std::size_t i = 0;
  // A null stop and depth 0 mark the top level; the outermost if counts as level 1.
  base::Result<std::vector<Node>> nodes = parseNodes(*pieces, i, nullptr, 0);
  if (!nodes) return tl::unexpected(nodes.error());
  std::string out;
  if (base::Status st = Executor(run).run(*nodes, out); !st) return tl::unexpected(st.error());
  return out;
}

std::string renderScheduledRunTask(std::string_view task, const CronRunContext& run) {
  std::string trimmed = base::TrimmedCopy(task);
  // Most of the work is skipped for plain text, and text without an action cannot fail.
  if (trimmed.find("{{") == std::string::npos) return trimmed;
  base::Result<std::string> out = executeTaskTemplate(trimmed, run);
  if (!out) {
    if (out.error().message().starts_with("template: parse")) {
      logger::Warnf("cron: parse task template failed: {}", out.error().message());
    } else {
      logger::Warnf("cron: execute task template failed: {}", out.error().message());
    }
    // A broken template does not stop the run: the task goes out with its actions still visible in
    // it.
    return trimmed;
  }
  // Trimmed once more because actions can leave blanks at the edges. The result may be empty, for
  // example when the whole task sits in an if block whose condition is false.
  return base::TrimmedCopy(*out);
}

}  // namespace brindell::service::work::cron
