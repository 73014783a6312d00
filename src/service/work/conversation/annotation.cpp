/*
 * Reads the conversation annotation out of a request's extensions in three steps: decode the JSON
 * strictly by type, trim what was read, and drop the result if nothing is left. Absence and
 * failure stay apart all the way: missing, null or blank data ends as an empty optional, while
 * malformed JSON or a wrong type ends as an error. Unknown keys are ignored.
 */
#include "service/work/conversation/annotation.h"

#include <nlohmann/json.hpp>

#include "base/text/json.h"
#include "base/text/text.h"

namespace brindell::service::work::conversation {

namespace {

// An absent or null field leaves out as it was, which for a fresh Annotation means empty.
base::Status ReadText(const base::Json& obj, const char* key, std::string& out) {
  const base::Json* v = base::FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Err("conversation annotation: {} is not a string", key);
  out = v->get<std::string>();
  return base::Ok();
}

base::Result<Annotation> decode(const std::string& raw) {
  auto j = base::ParseJSON(raw);
  if (!j) return tl::unexpected(j.error());
  Annotation a;
  if (j->is_null()) return a;
  if (!j->is_object()) return base::Err("conversation annotation: not a JSON object");
  // Each key is paired with a pointer into a, so one loop fills all the plain text fields; a new
  // text field needs a row here and one in normalizeAnnotation.
  const std::pair<const char*, std::string*> texts[] = {
      {"history_mode", &a.HistoryMode}, {"storage_user_id", &a.StorageUserID}, {"user_storage_id", &a.UserStorageID},
      {"actor_id", &a.ActorID},         {"actor_label", &a.ActorLabel},        {"quote_text", &a.QuoteText},
  };
  for (const auto& [key, field] : texts) {
    if (auto st = ReadText(*j, key, *field); !st) return tl::unexpected(st.error());
  }
  if (const base::Json* labels = base::FindField(*j, "actor_labels"); labels != nullptr && !labels->is_null()) {
    if (!labels->is_object()) return base::Err("conversation annotation: actor_labels is not an object");
    for (const auto& [id, label] : labels->items()) {
      if (label.is_null()) continue;
      if (!label.is_string()) return base::Err("conversation annotation: actor label is not a string");
      a.ActorLabels[id] = label.get<std::string>();
    }
  }
  return a;
}

void normalizeAnnotation(Annotation& a) {
  for (std::string* s : {&a.HistoryMode, &a.StorageUserID, &a.UserStorageID, &a.ActorID, &a.ActorLabel, &a.QuoteText}) {
    *s = base::TrimmedCopy(*s);
  }
  // Map keys cannot be changed in place, so the labels are rebuilt. Ids that become equal by
  // trimming collapse into one, and the later in map order wins: of " a1" and "a1" the label of
  // "a1" stays.
  std::map<std::string, std::string> labels;
  for (const auto& [id, label] : a.ActorLabels) {
    auto k = base::TrimSpace(id);
    auto v = base::TrimSpace(label);
    if (!k.empty() && !v.empty()) labels[std::string(k)] = std::string(v);
  }
  a.ActorLabels = std::move(labels);
}

bool isZeroRuntimeAnnotation(const Annotation& a) { return a == Annotation{}; }

}  // namespace

base::Result<std::optional<Annotation>> AnnotationFromRequestExtensions(const Extensions& extensions) {
  auto it = extensions.find(std::string(kAnnotationKey));
  // An empty text counts as no annotation; it would not parse as JSON.
  if (it == extensions.end() || it->second.empty()) return std::optional<Annotation>();
  auto a = decode(it->second);
  if (!a) return tl::unexpected(a.error());
  normalizeAnnotation(*a);
  // This has to follow the trimming, so that an annotation of nothing but blanks counts as none.
  if (isZeroRuntimeAnnotation(*a)) return std::optional<Annotation>();
  return std::optional<Annotation>(std::move(*a));
}

}  // namespace brindell::service::work::conversation
