/*
 * Runs ParseInt and ParseFloat over tables of accepted and refused texts, where nullopt stands for
 * a refusal. The float table is checked twice: once under the locale the test program runs in, and
 * once while CommaLocale holds LC_NUMERIC at a locale with a decimal comma. CommaLocale changes
 * the locale and possibly the LOCPATH variable of the whole process, so its effect reaches any
 * code that runs during its lifetime.
 */
#include "base/text/number.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// POSIX leaves this declaration to the program; Build passes it on so that localedef runs with the
// test's own environment.
extern char** environ;

namespace brindell::base {
namespace {

TEST(ParseIntTest, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Texts such as "12abc", "1.5" and "1e3" start with a valid integer: from_chars succeeds on the
  // prefix, and only the check that it reached the end refuses them.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // overflow is refused, never wrapped
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},  // white space is the caller's to trim
      {"1 ", std::nullopt},
      {"\t1", std::nullopt},
      {"1\n", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1,000", std::nullopt},
      {"١٢", std::nullopt},  // Arabic-Indic digits are not digits here
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt<std::int64_t>(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseIntTest, RangeFollowsTheTargetType) {
  EXPECT_EQ(ParseInt<int>("2147483647"), 2147483647);
  EXPECT_EQ(ParseInt<int>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseInt<std::uint8_t>("255"), 255);
  EXPECT_EQ(ParseInt<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(ParseInt<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseInt<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseInt<std::uint64_t>("+5"), 5u);
  // strtoul reads "-1" as the largest value; an unsigned target refuses any minus.
  EXPECT_EQ(ParseInt<std::uint64_t>("-1"), std::nullopt);
  // Zero would fit, but from_chars takes a minus only for signed types, so the sign alone decides.
  EXPECT_EQ(ParseInt<unsigned>("-0"), std::nullopt);
}

TEST(ParseIntTest, OtherBases) {
  EXPECT_EQ(ParseInt<std::uint32_t>("10de", 16), 0x10deu);
  EXPECT_EQ(ParseInt<std::uint32_t>("10DE", 16), 0x10deu);
  EXPECT_EQ(ParseInt<std::uint32_t>("0x10de", 16), std::nullopt);  // the caller strips a prefix
  EXPECT_EQ(ParseInt<std::uint32_t>("ffffffff", 16), 0xffffffffu);
  EXPECT_EQ(ParseInt<std::uint32_t>("100000000", 16), std::nullopt);
  // Binary 101 is 5. In the next line from_chars reads the 1 and stops at the 2, which is no
  // binary digit, so the text is refused.
  EXPECT_EQ(ParseInt<int>("-101", 2), -5);
  EXPECT_EQ(ParseInt<int>("12", 2), std::nullopt);
  EXPECT_EQ(ParseInt<int>("17", 8), 15);
}

struct FloatCase {
  std::string_view text;
  std::optional<double> want;
};

// "." passes ParseFloat's check of the first character and is refused by from_chars; "1e" and
// "0x1p3" are read as 1 and 0 and refused for the characters left over.
const FloatCase kFloatCases[] = {
    {"0", 0.0},
    {"1.5", 1.5},
    {"+1.5", 1.5},
    {"-1.5", -1.5},
    {".5", 0.5},
    {"5.", 5.0},
    {"1e3", 1000.0},
    {"1.5E-3", 0.0015},
    {"2400.000", 2400.0},
    {"007.25", 7.25},
    {"1e-320", 1e-320},  // subnormal: still a value
    {"1.7976931348623157e308", 1.7976931348623157e308},
    {"1e309", std::nullopt},  // overflow
    {"-1e309", std::nullopt},
    {"1e-400", std::nullopt},  // underflow to zero
    {"", std::nullopt},
    {".", std::nullopt},
    {"+", std::nullopt},
    {"+-1", std::nullopt},
    {"--1", std::nullopt},
    {" 1.5", std::nullopt},
    {"1.5 ", std::nullopt},
    {"1,5", std::nullopt},  // a comma is never a decimal mark
    {"1.5.1", std::nullopt},
    {"1e", std::nullopt},
    {"1e+", std::nullopt},
    {"0x1p3", std::nullopt},
    {"inf", std::nullopt},
    {"-infinity", std::nullopt},
    {"nan", std::nullopt},
    {"abc", std::nullopt},
};

void ExpectFloatTable() {
  for (const auto& c : kFloatCases) EXPECT_EQ(ParseFloat(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseFloatTest, Table) { ExpectFloatTable(); }

// Switches LC_NUMERIC to a locale whose decimal mark is a comma for its
// lifetime: an installed German or French one, else one built with localedef
// into a temporary folder. ok() is false when neither is possible.
class CommaLocale {
 public:
  // The first name that yields a comma ends the search. Build has to come before the last Use,
  // because it points LOCPATH at the folder where "comma.UTF-8" is found.
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (Use(name)) return;
    }
    if (Build()) Use("comma.UTF-8");
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    if (!dir_.empty()) {
      std::error_code ec;
      // The error_code form reports a failed removal through ec, so no filesystem_error leaves the
      // destructor.
      std::filesystem::remove_all(dir_, ec);
      if (old_locpath_) {
        setenv("LOCPATH", old_locpath_->c_str(), 1);
      } else {
        unsetenv("LOCPATH");
      }
    }
  }
  bool ok() const { return ok_; }

 private:
  bool Use(const char* name) {
    // A null result means the locale can't be set, and setlocale has then left the current one in
    // place.
    if (std::setlocale(LC_NUMERIC, name) == nullptr) return false;
    ok_ = std::string(std::localeconv()->decimal_point) == ",";
    // The locale exists but has another decimal mark, so it is undone before the next name is
    // tried.
    if (!ok_) std::setlocale(LC_NUMERIC, "C");
    return ok_;
  }

  bool Build() {
    const char* localedef = "/usr/bin/localedef";
    if (access(localedef, X_OK) != 0) return false;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brindell-locale-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    const std::string def = dir_ + "/comma.def";
    // The temporary stream closes at the end of this statement, so the definition is complete on
    // disk before localedef reads it.
    std::ofstream(def) << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    const std::string out = dir_ + "/comma.UTF-8";
    // -c: the definition holds only LC_NUMERIC, which is all the test needs.
    const char* argv[] = {localedef, "-c", "-i", def.c_str(), "-f", "UTF-8", out.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, localedef, &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number directly; after a failure there is no child to wait
    // for.
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    // The exit code is not looked at: the presence of the LC_NUMERIC file decides whether the
    // build worked.
    if (!std::filesystem::exists(out + "/LC_NUMERIC")) return false;
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("LOCPATH")) old_locpath_ = old;
    setenv("LOCPATH", dir_.c_str(), 1);
    return true;
  }

  bool ok_ = false;
  std::string dir_;
  std::optional<std::string> old_locpath_;
};

TEST(ParseFloatTest, CommaDecimalLocaleChangesNothing) {
  CommaLocale locale;
  if (!locale.ok()) GTEST_SKIP() << "no locale with a comma decimal mark can be set here";
  // The locale is in force: strtod now stops at the '.'.
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);
  // The same table must hold unchanged: "1.5" still reads as 1.5 and "1,5" is still refused,
  // although the comma is now the locale's decimal mark.
  ExpectFloatTable();
}

}  // namespace
}  // namespace brindell::base
