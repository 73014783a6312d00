/*
 * Runs CheckLayering over a throwaway source tree and compares the lines it returns. Before a test
 * the fixture copies a small tree into a scratch directory, the test edits that copy through
 * Append, Write or Apply, and Check reads the result back from disk. The two table tests repeat
 * this cycle per case by calling SetUp and TearDown themselves, so the cases share a path but not
 * their edits. Two further tests swap the small tree for the program's own CMakeLists.txt files
 * and plant a forbidden link. Nothing written here is compiled: sources and declarations matter
 * only as text.
 */
#include "layering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace brindell::layering {
namespace {

namespace fs = std::filesystem;

// One change to the fixture: text appended to a file, or a file written anew.
struct Edit {
  // Relative to the copy's src folder, as in "low/low.cpp"; Append and Write put the scratch
  // directory and src in front.
  std::string file;
  std::string text;
  // Defaults to true so that a two-value entry such as {"low/low.cpp", "..."} adds to the
  // fixture's file. Declarations that must change are given false, since appending would leave the
  // old call in place beside the new one.
  bool append = true;
};

// A copy of the fixture tree (base < low < high < top, with kit a private
// dependency of high) that one case may change.
class LayeringTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test's name, so tests running at the same time
  // in separate processes do not share a tree. Within one test the name stays the same, which lets
  // a second call replace the tree of the first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("layering_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier call, or a dead process with the same id, left behind; stale files
    // would otherwise be checked along with the fixture.
    fs::remove_all(dir_);
    // The recursive copy creates src itself but not the folder above it, so that one has to exist
    // first.
    fs::create_directories(dir_);
    // The copy must be named src: reported paths are relative to the root's parent, and the wanted
    // strings start with "src/".
    fs::copy(fs::path(BRINDELL_TESTDATA_DIR) / "src", dir_ / "src", fs::copy_options::recursive);
  }
  // Also runs when the directory is already gone, as after the last pass of a table test;
  // remove_all then removes nothing and reports no error.
  void TearDown() override { fs::remove_all(dir_); }

  void Append(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / "src" / file, std::ios::app) << text;
  }
  // Replaces the whole file and creates missing folders first, so a case can introduce a new
  // library such as api/chat with nothing but edits.
  void Write(const std::string& file, const std::string& text) {
    fs::create_directories((dir_ / "src" / file).parent_path());
    std::ofstream(dir_ / "src" / file, std::ios::trunc) << text;
  }
  std::vector<std::string> Check() { return CheckLayering(dir_ / "src"); }
  void Apply(const std::vector<Edit>& edits);
  void CopyTheProgramsDeclarations();

  // The scratch directory that holds src, not the checked root itself. Keeping the two apart
  // leaves room for paths beside src, such as the missing root used by the last test.
  fs::path dir_;
};

// The baseline for the tables: because the unedited tree gives no lines, whatever a case reports
// comes from its own edits.
TEST_F(LayeringTest, TheFixtureTreeHolds) { EXPECT_EQ(Check(), std::vector<std::string>{}); }

// The case the check exists for: a test reaching up to a library above its own.
TEST_F(LayeringTest, AnUndeclaredUpwardIncludeInATestFails) {
  Append("low/low_test.cpp", "#include \"high/high.h\"\n");
  // The message names low_test rather than low, since the file is listed by the test binary and is
  // judged by that target's declarations.
  EXPECT_EQ(Check(), std::vector<std::string>{
                         "src/low/low_test.cpp:4: includes \"high/high.h\" of library high, which low_test does not declare"});
}

// Edits are applied in list order, so an append after a rewrite of the same file adds to the new
// text.
void LayeringTest::Apply(const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    if (e.append) {
      Append(e.file, e.text);
    } else {
      Write(e.file, e.text);
    }
  }
}

// Compares the complete list for each case, so an extra report fails as surely as a missing one.
TEST_F(LayeringTest, Problems) {
  struct Case {
    // Used only in the failure message, to tell which row of the table broke.
    const char* name;
    std::vector<Edit> edits;
    // Must be in the sorted order that CheckLayering returns, not in the order of the edits: the
    // Boost and curl case edits low first but wants the src/high line before the src/low one.
    std::vector<std::string> want;
  };
  // Two different walks are pinned here. Includes do not see through another library's private
  // dependencies: top reaches high, high has kit as private, so top including kit/kit.h is
  // reported. The layer rules do see through them: service_notes depends on manager, manager has
  // runtime_llama as private, and both manager and service_notes are reported. A target in no
  // restricted layer may link what it likes, yet still passes the link on: helper in src/helper is
  // not reported for using manager, but runtime_llama, which reaches manager through it, is.
  const Case cases[] = {
      {"a library including a higher one",
       {{"low/low.cpp", "#include \"high/high.h\"\n"}},
       {"src/low/low.cpp:6: includes \"high/high.h\" of library high, which low does not declare"}},
      {"declaring the upward dependency makes a cycle",
       {{"low/CMakeLists.txt", "brindell_library(low SOURCES low.cpp DEPS base high)\nbrindell_tests(low SOURCES low_test.cpp)\n",
         false}},
       {"dependency cycle: high -> low -> high"}},
      {"a library using another folder's test helper header",
       {{"low/CMakeLists.txt", "brindell_library(low SOURCES low.cpp DEPS base)\nbrindell_tests(low SOURCES low_test.cpp DEPS kit)\n",
         false},
        {"low/test_util.h", "#include \"kit/kit.h\"\n", false},
        {"high/high.cpp", "#include \"low/test_util.h\"\n"}},
       {"src/high/high.cpp:7: includes \"low/test_util.h\" of library low_test, which high does not declare"}},
      {"a test file its folder's declarations leave out",
       {{"low/extra_test.cpp", "#include \"low/low.h\"\n", false}},
       {"src/low/extra_test.cpp: a test file that src/low/CMakeLists.txt does not list, so it is never built or run"}},
      {"a test file in a folder of its own without declarations",
       {{"low/parts/parts_test.cpp", "#include \"low/low.h\"\n", false}},
       {"src/low/parts/parts_test.cpp: a test file that src/low/parts/CMakeLists.txt does not list, so it is never built "
        "or run"}},
      {"a cycle through a private dependency",
       {{"kit/CMakeLists.txt", "brindell_library(kit SOURCES kit.cpp DEPS base PRIVATE_DEPS top)\n", false}},
       {"dependency cycle: high -> kit -> top -> high"}},
      {"private dependencies are not passed on",
       {{"top/main.cpp", "#include \"kit/kit.h\"\n"}},
       {"src/top/main.cpp:5: includes \"kit/kit.h\" of library kit, which top does not declare"}},
      {"angle brackets name the same headers",
       {{"base/text.cpp", "#include <low/low.h>\n"}},
       {"src/base/text.cpp:4: includes \"low/low.h\" of library low, which base does not declare"}},
      {"the agent layer resting on the API, even through a private dependency",
       {{"api/chat/CMakeLists.txt", "brindell_library(api_chat SOURCES chat.cpp DEPS base)\n", false},
        {"api/chat/chat.cpp", "#include \"base/text.h\"\n", false},
        {"agent/core/CMakeLists.txt", "brindell_library(agent_core SOURCES core.cpp DEPS base PRIVATE_DEPS helper)\n", false},
        {"agent/core/core.cpp", "#include \"base/text.h\"\n", false},
        {"agent/helper/CMakeLists.txt", "brindell_library(helper SOURCES helper.cpp DEPS api_chat)\n", false},
        {"agent/helper/helper.cpp", "#include \"api/chat/chat.cpp\"\n", false}},
       {"agent_core (src/agent/core) depends on api_chat (src/api/chat), which the agent layer must not use",
        "helper (src/agent/helper) depends on api_chat (src/api/chat), which the agent layer must not use"}},
      {"a service linking an API library through a private dependency",
       {{"api/chat/CMakeLists.txt", "brindell_library(api_chat SOURCES chat.cpp DEPS base)\n", false},
        {"api/chat/chat.cpp", "#include \"base/text.h\"\n", false},
        {"service/notes/CMakeLists.txt",
         "brindell_library(service_notes SOURCES notes.cpp DEPS base PRIVATE_DEPS api_chat)\n", false},
        {"service/notes/notes.cpp", "#include \"base/text.h\"\n", false}},
       {"service_notes (src/service/notes) depends on api_chat (src/api/chat), which the service layer must not use"}},
      {"skill control's tests linking an API library",
       {{"api/chat/CMakeLists.txt", "brindell_library(api_chat SOURCES chat.cpp DEPS base)\n", false},
        {"api/chat/chat.cpp", "#include \"base/text.h\"\n", false},
        {"skillcontrol/CMakeLists.txt",
         "brindell_library(skillcontrol SOURCES sc.cpp DEPS base)\n"
         "brindell_tests(skillcontrol SOURCES sc_test.cpp DEPS api_chat)\n",
         false},
        {"skillcontrol/sc.cpp", "#include \"base/text.h\"\n", false},
        {"skillcontrol/sc_test.cpp", "#include \"base/text.h\"\n", false}},
       {"skillcontrol_test (src/skillcontrol) depends on api_chat (src/api/chat), which the skillcontrol layer must "
        "not use"}},
      {"Boost and curl outside the HTTP layer",
       {{"low/low.cpp", "#include <boost/url/parse.hpp>\n"}, {"high/high.cpp", "#include \"curl/curl.h\"\n"}},
       {"src/high/high.cpp:7: includes <curl/curl.h>, which only the net library may use",
        "src/low/low.cpp:6: includes <boost/url/parse.hpp>, which only the net library may use"}},
      {"a runtime kind resting on the manager through a private dependency",
       {{"runtime/CMakeLists.txt", "brindell_library(runtime SOURCES rt.cpp DEPS base)\n", false},
        {"runtime/rt.cpp", "#include \"base/text.h\"\n", false},
        {"manager/CMakeLists.txt", "brindell_library(manager SOURCES m.cpp DEPS runtime)\n", false},
        {"manager/m.cpp", "#include \"runtime/rt.cpp\"\n", false},
        {"runtime/llama/CMakeLists.txt", "brindell_library(runtime_llama SOURCES l.cpp DEPS runtime PRIVATE_DEPS helper)\n",
         false},
        {"runtime/llama/l.cpp", "#include \"base/text.h\"\n", false},
        {"helper/CMakeLists.txt", "brindell_library(helper SOURCES h.cpp DEPS manager)\n", false},
        {"helper/h.cpp", "#include \"base/text.h\"\n", false}},
       {"runtime_llama (src/runtime/llama) depends on manager (src/manager), which the runtime layer must not use"}},
      {"the API using a runtime kind",
       {{"runtime/CMakeLists.txt", "brindell_library(runtime SOURCES rt.cpp DEPS base)\n", false},
        {"runtime/rt.cpp", "#include \"base/text.h\"\n", false},
        {"runtime/llama/CMakeLists.txt", "brindell_library(runtime_llama SOURCES l.cpp DEPS runtime)\n", false},
        {"runtime/llama/l.cpp", "#include \"base/text.h\"\n", false},
        {"api/chat/CMakeLists.txt", "brindell_library(api_chat SOURCES chat.cpp DEPS runtime PRIVATE_DEPS runtime_llama)\n",
         false},
        {"api/chat/chat.cpp", "#include \"runtime/llama/l.cpp\"\n", false}},
       {"api_chat (src/api/chat) depends on runtime_llama (src/runtime/llama), which the api layer must not use"}},
      {"the manager linking a kind, which every service on it then links",
       {{"runtime/CMakeLists.txt", "brindell_library(runtime SOURCES rt.cpp DEPS base)\n", false},
        {"runtime/rt.cpp", "#include \"base/text.h\"\n", false},
        {"runtime/llama/CMakeLists.txt", "brindell_library(runtime_llama SOURCES l.cpp DEPS runtime)\n", false},
        {"runtime/llama/l.cpp", "#include \"base/text.h\"\n", false},
        {"manager/CMakeLists.txt", "brindell_library(manager SOURCES m.cpp DEPS runtime PRIVATE_DEPS runtime_llama)\n",
         false},
        {"manager/m.cpp", "#include \"runtime/llama/l.cpp\"\n", false},
        {"service/notes/CMakeLists.txt", "brindell_library(service_notes SOURCES notes.cpp DEPS manager)\n", false},
        {"service/notes/notes.cpp", "#include \"base/text.h\"\n", false}},
       {"manager (src/manager) depends on runtime_llama (src/runtime/llama), which the manager layer must not use",
        "service_notes (src/service/notes) depends on runtime_llama (src/runtime/llama), which the service layer must "
        "not use"}},
      {"a service linking the kinds' composition",
       {{"runtime/CMakeLists.txt", "brindell_library(runtime SOURCES rt.cpp DEPS base)\n", false},
        {"runtime/rt.cpp", "#include \"base/text.h\"\n", false},
        {"runtime/llama/CMakeLists.txt", "brindell_library(runtime_llama SOURCES l.cpp DEPS runtime)\n", false},
        {"runtime/llama/l.cpp", "#include \"base/text.h\"\n", false},
        {"manager/CMakeLists.txt", "brindell_library(manager SOURCES m.cpp DEPS runtime)\n", false},
        {"manager/m.cpp", "#include \"base/text.h\"\n", false},
        {"manager/kinds/CMakeLists.txt",
         "brindell_library(manager_kinds SOURCES k.cpp DEPS manager PRIVATE_DEPS runtime_llama)\n", false},
        {"manager/kinds/k.cpp", "#include \"base/text.h\"\n", false},
        {"service/notes/CMakeLists.txt",
         "brindell_library(service_notes SOURCES notes.cpp DEPS manager PRIVATE_DEPS manager_kinds)\n", false},
        {"service/notes/notes.cpp", "#include \"base/text.h\"\n", false}},
       {"service_notes (src/service/notes) depends on manager_kinds (src/manager/kinds), which the service layer must "
        "not use",
        "service_notes (src/service/notes) depends on runtime_llama (src/runtime/llama), which the service layer must "
        "not use"}},
      {"a file outside every library",
       {{"stray/x.cpp", "#include \"base/text.h\"\n", false}},
       {"src/stray/x.cpp: belongs to no library (no CMakeLists.txt above it declares one)"}},
  };
  for (const auto& c : cases) {
    // GoogleTest has already called SetUp once for the whole test. Calling it again per case
    // restores the untouched fixture; without it the declarations rewritten by one case would
    // still be there for the next.
    SetUp();
    Apply(c.edits);
    // EXPECT rather than ASSERT, so that a failing case neither ends the loop nor skips the
    // TearDown below.
    EXPECT_EQ(Check(), c.want) << c.name;
    TearDown();
  }
}

// The counterpart of Problems: shapes close to the forbidden ones that must give no report, which
// keeps the rules from growing too strict.
TEST_F(LayeringTest, AllowedShapes) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
  };
  // Several rows sit just beside a forbidden one. With low_test depending on high, the path
  // low_test, high, low is no cycle because low_test and low are separate nodes. The folder
  // agentic may use api_chat although agent may not, so a layer is matched by the whole folder
  // name and not by its first letters. The API library may link runtime_speech but not
  // runtime_llama, while its test binary may link runtime_llama and manager_kinds. In the last row
  // the parentheses inside a comment must not end the call early, or PRIVATE_DEPS kit would be
  // lost.
  const Case cases[] = {
      // A test binary sits above its library, so it may use what it declares.
      {"a declared test dependency",
       {{"low/CMakeLists.txt",
         "brindell_library(low SOURCES low.cpp DEPS base)\nbrindell_tests(low SOURCES low_test.cpp DEPS high)\n", false},
        {"low/low_test.cpp", "#include \"high/high.h\"\n"}}},
      {"test sources listed through variables belong to the test binary",
       {{"low/CMakeLists.txt",
         "set(low_sources low.cpp)\nset(low_tests low_test.cpp)\n"
         "brindell_library(low SOURCES ${low_sources} DEPS base)\n"
         "brindell_tests(low SOURCES ${low_tests} DEPS high)\n",
         false},
        {"low/low_test.cpp", "#include \"high/high.h\"\n"}}},
      {"outside and system headers", {{"low/low.cpp", "#include <fmt/format.h>\n#include \"gtest/gtest.h\"\n"}}},
      {"the HTTP layer over Boost and curl",
       {{"net/CMakeLists.txt", "brindell_library(net SOURCES n.cpp DEPS base)\n", false},
        {"net/n.cpp", "#include <boost/beast.hpp>\n#include <curl/curl.h>\n", false}}},
      {"a header of the same folder by its own name", {{"high/high.cpp", "#include \"high.h\"\n"}}},
      {"the API resting on the agent layer",
       {{"agent/core/CMakeLists.txt", "brindell_library(agent_core SOURCES core.cpp DEPS base)\n", false},
        {"agent/core/core.cpp", "#include \"base/text.h\"\n", false},
        {"api/chat/CMakeLists.txt", "brindell_library(api_chat SOURCES chat.cpp DEPS agent_core)\n", false},
        {"api/chat/chat.cpp", "#include \"agent/core/core.cpp\"\n", false},
        {"agentic/CMakeLists.txt", "brindell_library(agentic SOURCES a.cpp DEPS api_chat)\n", false},
        {"agentic/a.cpp", "#include \"base/text.h\"\n", false}}},
      // The kinds are composed beside the manager, which links none of them;
      // start-up links the composition, and the API's tests may set a kind up.
      {"the API over the manager, the runtime contract and the kinds' shared helpers",
       {{"runtime/CMakeLists.txt", "brindell_library(runtime SOURCES rt.cpp DEPS base)\n", false},
        {"runtime/rt.cpp", "#include \"base/text.h\"\n", false},
        {"runtime/llama/CMakeLists.txt", "brindell_library(runtime_llama SOURCES l.cpp DEPS runtime)\n", false},
        {"runtime/llama/l.cpp", "#include \"base/text.h\"\n", false},
        {"runtime/speech/CMakeLists.txt", "brindell_library(runtime_speech SOURCES s.cpp DEPS runtime)\n", false},
        {"runtime/speech/s.cpp", "#include \"base/text.h\"\n", false},
        {"manager/CMakeLists.txt", "brindell_library(manager SOURCES m.cpp DEPS runtime)\n", false},
        {"manager/m.cpp", "#include \"runtime/rt.cpp\"\n", false},
        {"manager/kinds/CMakeLists.txt",
         "brindell_library(manager_kinds SOURCES k.cpp DEPS manager PRIVATE_DEPS runtime_llama runtime_speech)\n", false},
        {"manager/kinds/k.cpp", "#include \"runtime/llama/l.cpp\"\n", false},
        {"api/chat/CMakeLists.txt",
         "brindell_library(api_chat SOURCES chat.cpp DEPS manager PRIVATE_DEPS runtime_speech)\n"
         "brindell_tests(api_chat SOURCES chat_test.cpp DEPS manager_kinds runtime_llama)\n",
         false},
        {"api/chat/chat.cpp", "#include \"runtime/speech/s.cpp\"\n", false},
        {"api/chat/chat_test.cpp", "#include \"runtime/llama/l.cpp\"\n", false},
        {"top/CMakeLists.txt", "brindell_executable(top SOURCES main.cpp DEPS high api_chat manager_kinds)\n", false}}},
      // A folder's test helper header belongs to its tests: it may use a test
      // kit its library must not, and the tests of a library built on that
      // folder may share it.
      {"a test helper header shared by the tests above its library",
       {{"low/CMakeLists.txt", "brindell_library(low SOURCES low.cpp DEPS base)\nbrindell_tests(low SOURCES low_test.cpp DEPS kit)\n",
         false},
        {"low/test_util.h", "#include \"kit/kit.h\"\n", false},
        {"high/CMakeLists.txt",
         "brindell_library(high SOURCES high.cpp DEPS low PRIVATE_DEPS kit)\nbrindell_tests(high SOURCES high_test.cpp)\n",
         false},
        {"high/high_test.cpp", "#include \"low/test_util.h\"\n", false}}},
      {"comments in the declarations",
       {{"high/CMakeLists.txt", "brindell_library(high  # the top library\n  SOURCES high.cpp\n  DEPS low  # (public)\n"
                                "  PRIVATE_DEPS kit)\n", false}}},
  };
  for (const auto& c : cases) {
    SetUp();
    Apply(c.edits);
    // An empty list is wanted in every row, so the table needs no field for expected lines.
    EXPECT_EQ(Check(), std::vector<std::string>{}) << c.name;
    TearDown();
  }
}

// The program's own declarations keep their layers apart, and a kind planted
// among the API's dependencies, or under the manager that the services and
// the API link, is caught. Only the CMakeLists.txt files are copied, so no
// include is checked, only the declared graph.
void LayeringTest::CopyTheProgramsDeclarations() {
  // Drops the small tree that SetUp copied; otherwise its targets, such as low and high, would be
  // checked as part of the program's graph.
  fs::remove_all(dir_ / "src");
  const fs::path root(BRINDELL_SOURCE_ROOT);
  // The default-constructed iterator marks the end of the walk. The program's tree is only read;
  // what the tests change is the copy.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->path().filename() != "CMakeLists.txt") continue;
    // Keeps the folder position, since the layer rules and messages go by it:
    // api/anthropic/CMakeLists.txt under the root becomes src/api/anthropic/CMakeLists.txt in the
    // scratch directory.
    const fs::path to = dir_ / "src" / fs::relative(it->path(), root);
    // copy_file does not create folders. For a CMakeLists.txt directly in the root this call also
    // brings back the src folder removed above.
    fs::create_directories(to.parent_path());
    // Without options copy_file throws if the target exists, so it depends on src having been
    // emptied first.
    fs::copy_file(it->path(), to);
  }
}

TEST_F(LayeringTest, TheProgramsOwnGraphFailsOnAPlantedKind) {
  CopyTheProgramsDeclarations();
  // ASSERT stops the test here if the real declarations already break a rule; the exact comparison
  // below would then mix old problems with the planted one.
  ASSERT_EQ(Check(), std::vector<std::string>{});
  // Uses the plain CMake call instead of a brindell one, so this also shows that such links join
  // the declared graph. PRIVATE is enough, because the layer rules count private links too.
  Append("api/anthropic/CMakeLists.txt", "target_link_libraries(api_anthropic PRIVATE runtime_foundry_local)\n");
  // Exact equality also requires that the planted link brings no second report from some other
  // target.
  EXPECT_EQ(Check(), std::vector<std::string>{"api_anthropic (src/api/anthropic) depends on runtime_foundry_local "
                                              "(src/runtime/foundry_local), which the api layer must not use"});
}

TEST_F(LayeringTest, TheProgramsOwnGraphFailsOnAKindUnderTheManager) {
  CopyTheProgramsDeclarations();
  // Planted one level lower than in the test above: the manager is linked by other libraries, so a
  // single line here reaches many targets.
  Append("manager/CMakeLists.txt", "target_link_libraries(manager PRIVATE runtime_foundry_local)\n");
  // Asks only that these three lines are among the results, since the full list grows with each
  // restricted library that comes to link the manager. They stand for the manager itself, a
  // service and an API library that reach the kind through it.
  EXPECT_THAT(Check(), ::testing::IsSupersetOf(
                           {"manager (src/manager) depends on runtime_foundry_local (src/runtime/foundry_local), "
                            "which the manager layer must not use",
                            "service_boot (src/service/boot) depends on runtime_foundry_local "
                            "(src/runtime/foundry_local), which the service layer must not use",
                            "api_ollama (src/api/ollama) depends on runtime_foundry_local "
                            "(src/runtime/foundry_local), which the api layer must not use"}));
}

TEST_F(LayeringTest, AMissingRootIsAProblem) {
  // The folder nowhere is never created. Only the number of problems is fixed, not the wording;
  // what matters is that a wrong path does not pass as a clean tree.
  EXPECT_EQ(CheckLayering(dir_ / "nowhere").size(), 1u);
  // Removing and recreating src leaves a root that exists but declares nothing, a separate case
  // from the missing one.
  fs::remove_all(dir_ / "src");
  fs::create_directories(dir_ / "src");
  // Here the wording is fixed, and the message carries the root's full path as it was passed in,
  // unlike the "src/" paths of the other reports.
  EXPECT_EQ(CheckLayering(dir_ / "src"), std::vector<std::string>{"no library declared under " + (dir_ / "src").string()});
}

}  // namespace
}  // namespace brindell::layering
