/*
 * Checks the in-memory artifact service from one save through delete: versions count up from 1 per
 * file, and a name beginning with "user:" is visible from the user's other sessions as well.
 */
#include "agent/artifact/artifact.h"

#include <gtest/gtest.h>

namespace brindell::agent::artifact {
namespace {

TEST(InMemoryArtifactTest, SavesVersionsPerSessionAndSharesUserFilesAcrossSessions) {
  auto svc = NewInMemoryService();
  base::Context ctx;
  SessionInfo s1{"app", "u", "s1"}, s2{"app", "u", "s2"};
  EXPECT_EQ(*svc->SaveArtifact(ctx, s1, "report.md", {.data = "v1", .mime_type = "text/markdown"}), 1);
  EXPECT_EQ(*svc->SaveArtifact(ctx, s1, "report.md", {.data = "v2"}), 2);
  EXPECT_EQ(*svc->SaveArtifact(ctx, s1, "user:avatar.png", {.data = "img"}), 1);

  EXPECT_EQ((*svc->LoadArtifact(ctx, s1, "report.md"))->data, "v2");
  // Without a version the load above gives the newest save, while an explicit 1 still reaches the
  // first one, MIME type included.
  EXPECT_EQ((*svc->LoadArtifact(ctx, s1, "report.md", 1))->mime_type, "text/markdown");
  EXPECT_FALSE(*svc->LoadArtifact(ctx, s1, "report.md", 3));
  EXPECT_FALSE(*svc->LoadArtifact(ctx, s2, "report.md"));  // another session's file
  EXPECT_EQ((*svc->LoadArtifact(ctx, s2, "user:avatar.png"))->data, "img");
  EXPECT_EQ(*svc->ListArtifactKeys(ctx, s1), (std::vector<std::string>{"report.md", "user:avatar.png"}));
  EXPECT_EQ(*svc->ListArtifactKeys(ctx, s2), (std::vector<std::string>{"user:avatar.png"}));
  EXPECT_EQ(*svc->ListVersions(ctx, s1, "report.md"), (std::vector<int>{1, 2}));

  ASSERT_TRUE(svc->DeleteArtifact(ctx, s1, "report.md"));
  EXPECT_TRUE(svc->ListVersions(ctx, s1, "report.md")->empty());
  // Deleting drops the numbering too, so the same name starts again at 1 instead of 3.
  EXPECT_EQ(*svc->SaveArtifact(ctx, s1, "report.md", {.data = "again"}), 1);
}

}  // namespace
}  // namespace brindell::agent::artifact
