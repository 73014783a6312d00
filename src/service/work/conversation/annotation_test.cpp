/*
 * Checks the three outcomes of reading an annotation: a normalised value, nothing, and an error.
 * The outer result tells whether parsing worked and the inner optional whether anything was found,
 * so both are checked in turn.
 */
#include "service/work/conversation/annotation.h"

#include <gtest/gtest.h>

namespace brindell::service::work::conversation {
namespace {

TEST(ConversationAnnotation, DecodesAndNormalises) {
  // Of the three labels only " a1 " survives, trimmed on both sides; the empty id and the blank
  // label are dropped. The null and the unknown key must not cause an error.
  auto a = AnnotationFromRequestExtensions(
      {{"other", "1"},
       {std::string(kAnnotationKey),
        R"({"storage_user_id":"  group-9 ","actor_id":" a1 ","actor_labels":{" a1 ":" Ann ","":"x","a2":"  "},
            "quote_text":" q ","history_mode":null,"unknown":3})"}});
  ASSERT_TRUE(a);
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->StorageUserID, "group-9");
  EXPECT_EQ((*a)->ActorID, "a1");
  EXPECT_EQ((*a)->QuoteText, "q");
  EXPECT_EQ((*a)->ActorLabels, (std::map<std::string, std::string>{{"a1", "Ann"}}));
}

TEST(ConversationAnnotation, NothingToReadIsNotFound) {
  const std::string key(kAnnotationKey);
  const Extensions none[] = {{},
                             {{"x", "{}"}},
                             {{key, ""}},
                             {{key, "{}"}},
                             {{key, "null"}},
                             {{key, R"({"storage_user_id":"  ","actor_labels":{" ":" "}})"}}};
  for (const auto& ext : none) {
    auto a = AnnotationFromRequestExtensions(ext);
    ASSERT_TRUE(a);
    EXPECT_FALSE(*a);
  }
  // In order: broken JSON, a number for a text, an array at the top level, and an array where the
  // labels need an object.
  for (const char* bad : {"{not json", R"({"storage_user_id":7})", "[1]", R"({"actor_labels":[]})"}) {
    EXPECT_FALSE(AnnotationFromRequestExtensions({{key, bad}})) << bad;
  }
}

}  // namespace
}  // namespace brindell::service::work::conversation
