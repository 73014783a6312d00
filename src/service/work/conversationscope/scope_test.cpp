/*
 * Checks that both ways of finding a storage id, by annotation and by context, end in a trimmed id
 * or the trimmed fallback.
 */
#include "service/work/conversationscope/scope.h"

#include <gtest/gtest.h>

namespace brindell::service::work::conversationscope {
namespace {

TEST(ConversationScope, StorageUserIDFromTheAnnotation) {
  const std::string key(conversation::kAnnotationKey);
  struct Case {
    conversation::Extensions ext;
    std::string want;
    bool error;
  };
  const Case cases[] = {
      {{}, "u1", false},
      {{{key, "{}"}}, "u1", false},
      {{{key, R"({"storage_user_id":" ","actor_id":"a"})"}}, "u1", false},
      {{{key, R"({"storage_user_id":" group-9 "})"}}, "group-9", false},
      {{{key, "{oops"}}, "u1", true},
      {{{key, R"({"storage_user_id":9})"}}, "u1", true},
  };
  for (const auto& c : cases) {
    // The padded fallback shows that it is trimmed on each path, including the two rows where an
    // error comes back with it.
    auto [id, st] = ResolveStorageUserID(c.ext, " u1 ");
    EXPECT_EQ(id, c.want);
    EXPECT_EQ(!st, c.error) << c.want;
  }
}

TEST(ConversationScope, ContextValuesWithTrimmedFallbacks) {
  base::Context bg;
  EXPECT_EQ(StorageUserIDFromContext(bg, " u1 "), "u1");
  // The blank user id is stored all the same and passed over when read, while the chat id set
  // before it stays visible through the derived context.
  auto ctx = WithUserStorageID(WithStorageUserID(bg, " chat-7 "), "  ");
  EXPECT_EQ(StorageUserIDFromContext(ctx, "u1"), "chat-7");
  EXPECT_EQ(UserStorageIDFromContext(ctx, " u1 "), "u1");
  EXPECT_EQ(UserStorageIDFromContext(WithUserStorageID(bg, "me"), "u1"), "me");
}

}  // namespace
}  // namespace brindell::service::work::conversationscope
