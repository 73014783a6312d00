#include "layering.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace brindell::layering {

namespace fs = std::filesystem;

namespace {

struct Target {
  std::string name;
  std::string folder;  // relative to the root, "" for the root itself
  int rank = 0;        // which target speaks for its folder: the lowest rank
  std::vector<std::string> public_deps;
  std::vector<std::string> private_deps;
};

// The rank of a test binary (brindell_tests), a node above its library.
constexpr int kTestRank = 3;

struct Command {
  std::string name;
  std::vector<std::string> args;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The commands of a CMake file with their plain arguments: comments dropped,
// quotes removed, nested parentheses kept inside one argument.
std::vector<Command> ParseCMake(const std::string& text) {
  std::vector<Command> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_comment = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  while (i < n) {
    char c = text[i];
    if (c == '#') {
      skip_comment();
      continue;
    }
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < n && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    Command cmd;
    cmd.name = text.substr(start, i - start);
    std::transform(cmd.name.begin(), cmd.name.end(), cmd.name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n || text[i] != '(') continue;
    ++i;
    int depth = 1;
    std::string arg;
    bool quoted = false;
    auto flush = [&] {
      if (!arg.empty()) cmd.args.push_back(arg);
      arg.clear();
    };
    while (i < n && depth > 0) {
      char ch = text[i++];
      if (quoted) {
        if (ch == '\\' && i < n) {
          arg += text[i++];
        } else if (ch == '"') {
          quoted = false;
        } else {
          arg += ch;
        }
      } else if (ch == '"') {
        quoted = true;
      } else if (ch == '#') {
        flush();
        skip_comment();
      } else if (ch == '(') {
        ++depth;
        arg += ch;
      } else if (ch == ')') {
        if (--depth > 0) arg += ch;
      } else if (std::isspace(static_cast<unsigned char>(ch))) {
        flush();
      } else {
        arg += ch;
      }
    }
    flush();
    out.push_back(std::move(cmd));
  }
  return out;
}

// The arguments after each keyword, keyed by keyword; those before any keyword under "".
std::map<std::string, std::vector<std::string>> Sections(const std::vector<std::string>& args, std::size_t from,
                                                         const std::set<std::string>& keywords) {
  std::map<std::string, std::vector<std::string>> out;
  std::string current;
  for (std::size_t k = from; k < args.size(); ++k) {
    if (keywords.count(args[k]) != 0) {
      current = args[k];
      out[current];
      continue;
    }
    out[current].push_back(args[k]);
  }
  return out;
}

// Each argument that is exactly "${name}" of a variable set earlier in the file, replaced by its values.
std::vector<std::string> ExpandVariables(const std::vector<std::string>& args,
                                         const std::map<std::string, std::vector<std::string>>& vars) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    if (arg.size() > 3 && arg.compare(0, 2, "${") == 0 && arg.back() == '}') {
      auto it = vars.find(arg.substr(2, arg.size() - 3));
      if (it != vars.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        continue;
      }
    }
    out.push_back(arg);
  }
  return out;
}

std::string Normal(const fs::path& p) {
  std::string s = p.lexically_normal().generic_string();
  if (s == ".") return "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string ParentFolder(const std::string& rel_file) { return Normal(fs::path(rel_file).parent_path()); }

class Checker {
 public:
  explicit Checker(fs::path root) : root_(std::move(root)) {}

  std::vector<std::string> Run() {
    std::error_code ec;
    if (!fs::is_directory(root_, ec)) return {"no such folder: " + root_.string()};
    ReadDeclarations();
    if (targets_.empty()) return {"no library declared under " + root_.string()};
    CheckCycles();
    CheckIncludes();
    CheckKeptApart();
    std::sort(problems_.begin(), problems_.end());
    problems_.erase(std::unique(problems_.begin(), problems_.end()), problems_.end());
    return problems_;
  }

 private:
  // Name shown in messages: the path below root's parent ("src/platform/x.cpp").
  std::string Shown(const std::string& rel) const {
    return Normal(root_.filename() / fs::path(rel));
  }

  void AddTarget(const std::string& name, const std::string& folder, int rank) {
    Target& t = targets_[name];
    t.name = name;
    t.folder = folder;
    t.rank = rank;
    folder_targets_[folder].push_back(name);
  }

  void AddSources(const std::string& target, const std::string& folder, const std::vector<std::string>& sources) {
    for (const auto& s : sources) {
      if (s.find('$') != std::string::npos) continue;  // generator expressions and variables
      listed_[Normal(fs::path(folder) / s)] = target;
    }
  }

  void ReadDeclarations() {
    std::vector<fs::path> lists;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "testdata") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().filename() == "CMakeLists.txt") lists.push_back(it->path());
    }
    std::sort(lists.begin(), lists.end());
    std::vector<std::pair<std::string, Command>> links;  // applied once every target is known
    for (const auto& file : lists) {
      std::string folder = Normal(fs::relative(file.parent_path(), root_));
      folders_.insert(folder);
      // Lists kept in variables (set(x_sources a.cpp b.cpp) ... SOURCES ${x_sources}) count where they are used.
      std::map<std::string, std::vector<std::string>> vars;
      for (auto& cmd : ParseCMake(ReadAll(file))) {
        cmd.args = ExpandVariables(cmd.args, vars);
        const auto& a = cmd.args;
        if (a.empty()) continue;
        if (cmd.name == "set") {
          vars[a[0]] = std::vector<std::string>(a.begin() + 1, a.end());
          continue;
        }
        if (cmd.name == "brindell_library") {
          auto sec = Sections(a, 1, {"SOURCES", "DEPS", "PRIVATE_DEPS"});
          AddTarget(a[0], folder, 0);
          targets_[a[0]].public_deps = sec["DEPS"];
          targets_[a[0]].private_deps = sec["PRIVATE_DEPS"];
          AddSources(a[0], folder, sec["SOURCES"]);
        } else if (cmd.name == "brindell_executable" || cmd.name == "brindell_module") {
          auto sec = Sections(a, 1, {"SOURCES", "DEPS"});
          AddTarget(a[0], folder, 1);
          targets_[a[0]].private_deps = sec["DEPS"];
          AddSources(a[0], folder, sec["SOURCES"]);
        } else if (cmd.name == "brindell_tests") {
          auto sec = Sections(a, 1, {"SOURCES", "DEPS", "DATA_DIR", "ENGINE_TESTS", "BROWSER_TESTS", "ENGINE_BROWSER_TESTS"});
          std::string name = a[0] + "_test";
          AddTarget(name, folder, kTestRank);
          targets_[name].private_deps = sec["DEPS"];
          targets_[name].private_deps.insert(targets_[name].private_deps.begin(), a[0]);
          AddSources(name, folder, sec["SOURCES"]);
        } else if (cmd.name == "add_library" || cmd.name == "add_executable") {
          static const std::set<std::string> kWords = {"STATIC",  "SHARED",    "MODULE",        "OBJECT",
                                                       "INTERFACE", "IMPORTED", "EXCLUDE_FROM_ALL", "ALIAS"};
          AddTarget(a[0], folder, 2);
          std::vector<std::string> sources;
          for (std::size_t k = 1; k < a.size(); ++k) {
            if (kWords.count(a[k]) == 0) sources.push_back(a[k]);
          }
          AddSources(a[0], folder, sources);
        } else if (cmd.name == "target_link_libraries") {
          links.emplace_back(folder, cmd);
        } else if (cmd.name == "brindell_embed" && a.size() >= 2) {
          embedded_["embedded/" + a[1] + ".h"] = a[0];
        }
      }
    }
    for (const auto& [folder, cmd] : links) {
      auto it = targets_.find(cmd.args[0]);
      if (it == targets_.end()) continue;
      bool is_private = false;
      for (std::size_t k = 1; k < cmd.args.size(); ++k) {
        const std::string& w = cmd.args[k];
        if (w == "PUBLIC" || w == "INTERFACE" || w == "LINK_PUBLIC" || w == "LINK_INTERFACE_LIBRARIES") {
          is_private = false;
        } else if (w == "PRIVATE" || w == "LINK_PRIVATE") {
          is_private = true;
        } else {
          (is_private ? it->second.private_deps : it->second.public_deps).push_back(w);
        }
      }
    }
  }

  // Every project target a dependency list names (outside libraries are not nodes).
  std::vector<std::string> Known(const std::vector<std::string>& deps) const {
    std::vector<std::string> out;
    for (const auto& d : deps) {
      if (targets_.count(d) != 0) out.push_back(d);
    }
    return out;
  }

  std::vector<std::string> Edges(const Target& t) const {
    auto out = Known(t.public_deps);
    auto more = Known(t.private_deps);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  void CheckCycles() {
    // Depth-first search; a back edge closes a cycle, reported from the target it returns to.
    std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& name) {
      state[name] = 1;
      path.push_back(name);
      for (const auto& next : Edges(targets_.at(name))) {
        if (state[next] == 1) {
          auto from = std::find(path.begin(), path.end(), next);
          std::string text = "dependency cycle: ";
          for (auto it = from; it != path.end(); ++it) text += *it + " -> ";
          problems_.push_back(text + next);
        } else if (state[next] == 0) {
          visit(next);
        }
      }
      path.pop_back();
      state[name] = 2;
    };
    for (const auto& [name, target] : targets_) {
      if (state[name] == 0) visit(name);
    }
  }

  // What a target may include: its direct dependencies, then the public
  // dependencies of everything reached.
  const std::set<std::string>& Reach(const std::string& name) {
    auto cached = reach_.find(name);
    if (cached != reach_.end()) return cached->second;
    std::set<std::string> seen;
    std::vector<std::string> todo = Edges(targets_.at(name));
    while (!todo.empty()) {
      std::string next = todo.back();
      todo.pop_back();
      if (!seen.insert(next).second) continue;
      for (const auto& d : Known(targets_.at(next).public_deps)) todo.push_back(d);
    }
    return reach_[name] = std::move(seen);
  }

  // The nearest folder at or above rel_folder that declares targets.
  std::optional<std::string> LibraryFolder(std::string rel_folder) const {
    while (true) {
      if (folders_.count(rel_folder) != 0 && folder_targets_.count(rel_folder) != 0) return rel_folder;
      if (rel_folder.empty()) return std::nullopt;
      rel_folder = ParentFolder(rel_folder);
    }
  }

  // The target a file of the tree belongs to; empty when no folder above it declares one.
  std::string OwnerOf(const std::string& rel_file) const {
    if (auto it = listed_.find(rel_file); it != listed_.end()) return it->second;
    auto folder = LibraryFolder(ParentFolder(rel_file));
    if (!folder) return {};
    const auto& names = folder_targets_.at(*folder);
    // A folder's test helper header belongs to its test binary, not to the
    // library beside it: it may use the test kits the library must not.
    const bool test_helper = fs::path(rel_file).filename() == "test_util.h";
    std::string best;
    for (const auto& name : names) {
      if (test_helper && targets_.at(name).rank == kTestRank) return name;
      if (best.empty() || targets_.at(name).rank < targets_.at(best).rank) best = name;
    }
    return best;
  }

  // True iff a test binary, or a test kit under testing/, may use another
  // folder's test helper header: it tests code built on that folder's library.
  bool SharedTestHelper(const std::string& owner, const std::string& inc_owner, const std::string& inc_folder) {
    const auto& includer = targets_.at(owner);
    const auto& helper = targets_.at(inc_owner);
    const bool test_side = includer.rank == kTestRank || includer.folder == "testing" ||
                           includer.folder.rfind("testing/", 0) == 0;
    if (!test_side || helper.rank != kTestRank) return false;
    std::string library;
    for (const auto& name : folder_targets_.at(inc_folder)) {
      if (name != inc_owner && (library.empty() || targets_.at(name).rank < targets_.at(library).rank)) library = name;
    }
    return !library.empty() && Reach(owner).count(library) != 0;
  }

  // A test file no SOURCES list names is never compiled, so its tests never
  // run and nothing else would say so.
  void CheckTestListed(const std::string& rel) {
    const std::string name = fs::path(rel).filename().string();
    constexpr std::string_view kSuffix = "_test.cpp";
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      return;
    }
    if (listed_.count(rel) != 0) return;
    const std::string lists = Shown(Normal(fs::path(ParentFolder(rel)) / "CMakeLists.txt"));
    problems_.push_back(Shown(rel) + ": a test file that " + lists + " does not list, so it is never built or run");
  }

  void CheckIncludes() {
    static const std::set<std::string> kExtensions = {".h", ".hpp", ".cpp", ".cc", ".cxx", ".inc", ".ipp"};
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "testdata") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && kExtensions.count(it->path().extension().string()) != 0) {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::string rel = Normal(fs::relative(file, root_));
      CheckTestListed(rel);
      std::string owner = OwnerOf(rel);
      if (owner.empty()) {
        problems_.push_back(Shown(rel) + ": belongs to no library (no CMakeLists.txt above it declares one)");
        continue;
      }
      const std::string folder = *LibraryFolder(ParentFolder(rel));
      std::istringstream lines(ReadAll(file));
      std::string line;
      int number = 0;
      while (std::getline(lines, line)) {
        ++number;
        auto included = IncludedPath(line);
        if (!included) continue;
        if (NetOnlyHeader(*included) && !InFolder(folder, "net")) {
          problems_.push_back(Shown(rel) + ":" + std::to_string(number) + ": includes <" + *included +
                              ">, which only the net library may use");
          continue;
        }
        auto target = ResolveInclude(rel, *included);
        if (!target) continue;
        const auto& [inc_owner, inc_folder] = *target;
        if (inc_owner == owner || inc_folder == folder || Reach(owner).count(inc_owner) != 0) continue;
        if (fs::path(*included).filename() == "test_util.h" && SharedTestHelper(owner, inc_owner, inc_folder)) continue;
        problems_.push_back(fmt(Shown(rel), number, *included, inc_owner, owner));
      }
    }
  }

  // Every project target name reaches through any dependency, private ones included.
  std::set<std::string> Closure(const std::string& name) const {
    std::set<std::string> seen;
    std::vector<std::string> todo = Edges(targets_.at(name));
    while (!todo.empty()) {
      std::string next = todo.back();
      todo.pop_back();
      if (!seen.insert(next).second) continue;
      for (const auto& d : Edges(targets_.at(next))) todo.push_back(d);
    }
    return seen;
  }

  // The HTTP layer's own parsers and transports: everything else reaches
  // them through net's headers.
  static bool NetOnlyHeader(const std::string& included) {
    return included.rfind("boost/", 0) == 0 || included.rfind("curl/", 0) == 0;
  }

  static bool InFolder(const std::string& folder, const std::string& top) {
    return folder == top || folder.rfind(top + "/", 0) == 0;
  }

  // Layers that must not rest on certain others, whatever the declarations
  // say. The agent framework sits under the application and knows nothing of
  // its configuration, inference manager, services or API, not even through a
  // private dependency. The runtimes sit under the inference manager and know
  // nothing of it, the services or the API. The inference manager, the
  // services and the API reach the engines only through the runtime contract:
  // none of them links a runtime kind (a folder under runtime/ other than the
  // runtime library's own parts and the helpers the kinds share), not even
  // through a private dependency, nor the kinds' composition in
  // manager/kinds, which only start-up, the benchmarks and tests link; so
  // nothing built on the manager links every engine. Their
  // tests may, to set the engines up. The services sit under the API objects
  // and link none of them (their tests may, to serve a route); skill control
  // sits under the API it hands media to and links none of it.
  void CheckKeptApart() {
    struct Rule {
      std::string layer;
      std::vector<std::string> forbidden;  // folders; "x/*" is every folder under x
      std::vector<std::string> allowed;    // folders a "x/*" does not cover
      bool through_links;  // every target linked, privately too; else only what the code may include
      bool tests_too;      // also the layer's test binaries
      std::vector<std::string> outside;  // folders of the layer the rule leaves out
    };
    static const std::vector<std::string> kKindHelpers = {"runtime/contract", "runtime/options", "runtime/server",
                                                          "runtime/speech", "runtime/toolchain"};
    static const std::vector<std::string> kKinds = {"runtime/*", "manager/kinds"};
    static const std::vector<Rule> kRules = {
        {"agent", {"config", "manager", "service", "api"}, {}, true, true},
        {"runtime", {"manager", "service", "api"}, {}, true, true},
        {"manager", kKinds, kKindHelpers, true, false, {"manager/kinds"}},
        {"service", kKinds, kKindHelpers, true, false},
        {"api", kKinds, kKindHelpers, true, false},
        {"service", {"api"}, {}, true, false},
        {"skillcontrol", {"api"}, {}, true, true},
    };
    for (const auto& rule : kRules) {
      for (const auto& [name, target] : targets_) {
        if (!InFolder(target.folder, rule.layer)) continue;
        if (std::any_of(rule.outside.begin(), rule.outside.end(),
                        [&](const std::string& f) { return InFolder(target.folder, f); })) {
          continue;
        }
        if (!rule.tests_too && target.rank == kTestRank) continue;
        const std::set<std::string> used = rule.through_links ? Closure(name) : Reach(name);
        for (const auto& dep : used) {
          const std::string& dep_folder = targets_.at(dep).folder;
          if (!Forbidden(rule.forbidden, rule.allowed, dep_folder)) continue;
          problems_.push_back(name + " (" + Shown(target.folder) + ") depends on " + dep + " (" + Shown(dep_folder) +
                              "), which the " + rule.layer + " layer must not use");
        }
      }
    }
  }

  static bool Forbidden(const std::vector<std::string>& forbidden, const std::vector<std::string>& allowed,
                        const std::string& folder) {
    for (const auto& a : allowed) {
      if (InFolder(folder, a)) return false;
    }
    for (const auto& f : forbidden) {
      const bool below = f.size() > 2 && f.compare(f.size() - 2, 2, "/*") == 0;
      if (below ? folder.rfind(f.substr(0, f.size() - 1), 0) == 0 : InFolder(folder, f)) return true;
    }
    return false;
  }

  static std::string fmt(const std::string& file, int line, const std::string& included, const std::string& lib,
                         const std::string& owner) {
    return file + ":" + std::to_string(line) + ": includes \"" + included + "\" of library " + lib + ", which " +
           owner + " does not declare";
  }

  // The path of an #include line, quoted or angled; nullopt for any other line.
  static std::optional<std::string> IncludedPath(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '#') return std::nullopt;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.substr(i, 7) != "include") return std::nullopt;
    i += 7;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || (line[i] != '"' && line[i] != '<')) return std::nullopt;
    char close = line[i] == '"' ? '"' : '>';
    std::size_t end = line.find(close, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(i + 1, end - i - 1));
  }

  // The owning target and library folder of an included path; nullopt when it
  // names no file of the tree (system and outside headers).
  std::optional<std::pair<std::string, std::string>> ResolveInclude(const std::string& from_rel,
                                                                    const std::string& included) const {
    if (auto it = embedded_.find(included); it != embedded_.end()) {
      auto t = targets_.find(it->second);
      if (t != targets_.end()) return std::make_pair(t->first, t->second.folder);
    }
    std::error_code ec;
    for (const fs::path& candidate : {fs::path(ParentFolder(from_rel)) / included, fs::path(included)}) {
      std::string rel = Normal(candidate);
      if (rel.empty() || rel.rfind("..", 0) == 0 || !fs::is_regular_file(root_ / rel, ec)) continue;
      std::string owner = OwnerOf(rel);
      auto folder = LibraryFolder(ParentFolder(rel));
      if (owner.empty() || !folder) return std::nullopt;  // reported for that file itself
      return std::make_pair(owner, *folder);
    }
    return std::nullopt;
  }

  fs::path root_;
  std::map<std::string, Target> targets_;
  std::map<std::string, std::vector<std::string>> folder_targets_;
  std::set<std::string> folders_;
  std::map<std::string, std::string> listed_;    // file (relative to root) -> target whose SOURCES list it
  std::map<std::string, std::string> embedded_;  // "embedded/<name>.h" -> target
  std::map<std::string, std::set<std::string>> reach_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> CheckLayering(const fs::path& root) { return Checker(root).Run(); }

}  // namespace brindell::layering
