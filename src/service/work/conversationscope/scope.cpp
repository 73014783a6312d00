/*
 * Picks the storage ids of a conversation, either from the request's annotation or from values
 * carried in a context, and falls back to the id the caller gives. The With functions store an id
 * as it comes; trimming and the test for blanks happen on reading. The two ids lie under separate
 * keys, so setting one does not affect the other.
 */
#include "service/work/conversationscope/scope.h"

#include "base/text/text.h"

namespace brindell::service::work::conversationscope {

namespace {

constexpr std::string_view kStorageUserIDKey = "conversationscope.storage_user_id";
constexpr std::string_view kUserStorageIDKey = "conversationscope.user_storage_id";

// A carried value that is blank is treated like a missing one, so storing "  " does not hide the
// fallback.
std::string FromContext(const base::Context& ctx, std::string_view key, std::string_view fallback) {
  if (const auto* v = ctx.ValueAs<std::string>(key)) {
    if (auto t = base::TrimSpace(*v); !t.empty()) return std::string(t);
  }
  return base::TrimmedCopy(fallback);
}

}  // namespace

std::pair<std::string, base::Status> ResolveStorageUserID(const conversation::Extensions& extensions,
                                                          std::string_view fallback) {
  auto a = conversation::AnnotationFromRequestExtensions(extensions);
  if (!a) return {base::TrimmedCopy(fallback), tl::unexpected(a.error())};
  // The annotation is already trimmed here, so a blank id is empty; an annotation that holds only
  // other fields, such as an actor id, also leads to the fallback.
  if (*a && !(*a)->StorageUserID.empty()) return {(*a)->StorageUserID, base::Ok()};
  return {base::TrimmedCopy(fallback), base::Ok()};
}

base::Context WithStorageUserID(const base::Context& ctx, std::string id) {
  return base::WithValue(ctx, std::string(kStorageUserIDKey), std::move(id));
}

base::Context WithUserStorageID(const base::Context& ctx, std::string id) {
  return base::WithValue(ctx, std::string(kUserStorageIDKey), std::move(id));
}

std::string StorageUserIDFromContext(const base::Context& ctx, std::string_view fallback) {
  return FromContext(ctx, kStorageUserIDKey, fallback);
}

std::string UserStorageIDFromContext(const base::Context& ctx, std::string_view fallback) {
  return FromContext(ctx, kUserStorageIDKey, fallback);
}

}  // namespace brindell::service::work::conversationscope
