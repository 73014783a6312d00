/*
 * Runs JoinPath over a table of bases and paths, printing both inputs when a row fails.
 */
#include "service/serverbase/join_path.h"

#include <gtest/gtest.h>

namespace brindell::service::serverbase {
namespace {

// The third row shows that trimming comes before the slash is dropped and that only one of two
// slashes goes; the fifth, that an empty path still adds one.
TEST(JoinPathTest, Table) {
  struct Case {
    std::string base, path, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.example.com", "/v1/login", "https://api.example.com/v1/login"},
           {"https://api.example.com/", "v1/login", "https://api.example.com/v1/login"},
           {" https://api.example.com// ", "/v1", "https://api.example.com//v1"},
           {"https://api.example.com", "v1", "https://api.example.com/v1"},
           {"https://api.example.com", "", "https://api.example.com/"},
           {"", "v1", "v1"},
           {"   ", "/v1", "/v1"},
       }) {
    EXPECT_EQ(JoinPath(c.base, c.path), c.want) << "base=" << c.base << " path=" << c.path;
  }
}

}  // namespace
}  // namespace brindell::service::serverbase
