#include "service/work/octool/exec/redaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brindell::service::work::octool {
namespace {

CommandRequest RedactRequest(std::string command, EnvMap env = {}) {
  CommandRequest r;
  r.Command = std::move(command);
  r.Env = std::move(env);
  return r;
}

TEST(RedactionTest, KeyValueLines) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"API_KEY=value", "API_KEY=[REDACTED]"},
           {"export GITHUB_TOKEN=\"ghp_abc\"", "export GITHUB_TOKEN=\"[REDACTED]\""},
           {"declare -x db_password='x y'", "declare -x db_password='[REDACTED]'"},
           {"    \"api_key\": \"abc\",  ", "\"api_key\": \"[REDACTED]\",  "},
           {"  SECRET : 12 , ", "SECRET : [REDACTED], "},
           {"{token: {\"a\": 1}}", "{token: [REDACTED]"},
           {"Path=C:\\Windows", "Path=C:\\Windows"},
           {"SSH_KEY=abc", "SSH_KEY=abc"},
           {"MY_TOKEN_COUNT = 3", "MY_TOKEN_COUNT = [REDACTED]"},
           {"exported TOKEN=1", "exported TOKEN=1"},
           {"export=TOKEN", "export=TOKEN"},
           {"a\nPASSWD=x\r\n\nb", "a\nPASSWD=[REDACTED]\n\nb"},
           // grep -r and grep -rn put the file and the line number in front.
           {"src/.env:API_KEY=value", "src/.env:API_KEY=[REDACTED]"},
           {"app/config.py:12:  SECRET = 'x'", "app/config.py:12:SECRET = '[REDACTED]'"},
           {"a.json:  \"password\": \"hunter2\"", "a.json:\"password\": \"[REDACTED]\""},
           {"a:b:c:TOKEN=x", "a:b:c:TOKEN=x"},
       }) {
    EXPECT_EQ(redactCommandOutput(RedactRequest("echo"), c.in), c.out) << c.in;
  }
}

TEST(RedactionTest, KnownValuesFromTheEnvironmentAndTheCommand) {
  struct Case {
    std::string command;
    EnvMap env;
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"echo", {{"MY_TOKEN", "abc"}}, "xabcx abc", "x[REDACTED:MY_TOKEN]x [REDACTED:MY_TOKEN]"},
           {"API_KEY=12345 run", {}, "got 12345", "got 12345"},
           {"API_KEY=123456 run", {}, "got 123456", "got [REDACTED:API_KEY]"},
           {"x; export Db_Secret=\"s3cr3t!\" && run", {}, "s3cr3t!", "[REDACTED:DB_SECRET]"},
           {"echo", {{"A_TOKEN", "abcdefgh"}, {"B_TOKEN", "cdef"}}, "abcdefgh cdef",
            "[REDACTED:A_TOKEN] [REDACTED:B_TOKEN]"},
           {"API_TOKEN=override1 run", {{"API_TOKEN", "original"}}, "original override1",
            "original [REDACTED:API_TOKEN]"},
           {"echo", {{"TOKENIZERS_PARALLELISM", "false"}, {"PORT_TOKEN", "8080"}, {"SECRET_ON", "On"}},
            "false 8080 On", "false 8080 On"},
           {"echo", {{"PLAIN", "value1"}, {"BLANK_TOKEN", "  "}}, "value1", "value1"},
       }) {
    EXPECT_EQ(redactCommandOutput(RedactRequest(c.command, c.env), c.in), c.out) << c.command << " / " << c.in;
  }
  // A setting-like value is not collected, but its assignment line is still masked.
  EXPECT_EQ(redactCommandOutput(RedactRequest("env", {{"TOKENIZERS_PARALLELISM", "false"}}),
                                "TOKENIZERS_PARALLELISM=false\nfalse"),
            "TOKENIZERS_PARALLELISM=[REDACTED]\nfalse");
}

TEST(RedactionTest, BlankOutputAndLineEndsStayAsTheyAre) {
  EXPECT_EQ(redactCommandOutput(RedactRequest("echo", {{"A_TOKEN", " "}}), " \n  \n"), " \n  \n");
  EXPECT_EQ(redactCommandOutput(RedactRequest("echo"), ""), "");
  EXPECT_EQ(redactCommandOutput(RedactRequest("echo"), "a\nb"), "a\nb");
  EXPECT_EQ(redactCommandOutput(RedactRequest("echo"), "a\nb\n"), "a\nb\n");
}

TEST(RedactionTest, AMegabyteLineIsScannedWithoutTrouble) {
  std::string line = "API_KEY=" + std::string(1 << 20, 'v');
  EXPECT_EQ(redactCommandOutput(RedactRequest("echo"), line), "API_KEY=[REDACTED]");
  std::string other(1 << 20, 'x');
  EXPECT_EQ(redactCommandOutput(RedactRequest("T_TOKEN=" + std::string(1 << 20, 'y')), other), other);
}

TEST(RedactionTest, KnownValuesAreOrderedLongestFirst) {
  auto values = knownSensitiveValues(RedactRequest("B_SECRET=zzzzzz", {{"A_TOKEN", "yyyyyy"}, {"C_TOKEN", "xxxxxxxx"}}));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].Name, "C_TOKEN");
  EXPECT_EQ(values[1].Name, "A_TOKEN");
  EXPECT_EQ(values[2].Name, "B_SECRET");
  EXPECT_FALSE(values[2].AllowShort);
}

// The secrets a test says the program holds.
class HeldSecretsForTest : public SecretValueSource {
 public:
  explicit HeldSecretsForTest(std::vector<std::string> values) : values_(std::move(values)) {}
  std::vector<std::string> SecretValues() const override {
    ++asked;
    return values_;
  }
  mutable int asked = 0;

 private:
  std::vector<std::string> values_;
};

TEST(RedactionTest, HeldSecretsAreMaskedWhateverTheirShape) {
  auto held = std::make_shared<HeldSecretsForTest>(
      std::vector<std::string>{"sk-endpoint-1234", "ghp_tokenvalue", "skill-cred-ab", "sk-endpoint-1234x", "short"});
  OutputRedactor redact = NewCommandOutputRedactor(held);
  const std::string output =
      "/home/u/.netrc:machine h login u password skill-cred-ab\n"
      "/home/u/.git-credentials:https://u:ghp_tokenvalue@github.com\n"
      "config.json: {\"key\": \"sk-endpoint-1234x\"} sk-endpoint-1234 short\n"
      "API_KEY=anything";
  EXPECT_EQ(redact(RedactRequest("grep -r . ~"), output),
            "/home/u/.netrc:machine h login u password [REDACTED]\n"
            "/home/u/.git-credentials:https://u:[REDACTED]@github.com\n"
            "config.json: {\"key\": \"[REDACTED]\"} [REDACTED] short\n"
            "API_KEY=[REDACTED]");
  EXPECT_EQ(held->asked, 1);
  // Blank output asks nothing; without a source the plain redactor remains.
  EXPECT_EQ(redact(RedactRequest("true"), "  "), "  ");
  EXPECT_EQ(held->asked, 1);
  EXPECT_EQ(NewCommandOutputRedactor(nullptr)(RedactRequest("x"), "ghp_tokenvalue\nTOKEN=1"),
            "ghp_tokenvalue\nTOKEN=[REDACTED]");
}

}  // namespace
}  // namespace brindell::service::work::octool
