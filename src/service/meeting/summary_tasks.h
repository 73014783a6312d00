// The records and pure helpers of the meeting notes generations that the
// meeting service runs, one task per meeting (the methods themselves are the
// service's, in summary_tasks.cpp).
#pragma once

#include "base/text/fields.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brindell::service::meeting {

// The panel's request for new notes of a stored meeting. The locale picks
// the notes' language: one beginning with "en" gives English, any other
// (none included) Chinese.
struct MeetingGenerateSummaryRequest {
  std::string MeetingID;
  std::string Locale;
};

template <class V>
void Fields(V& v, MeetingGenerateSummaryRequest& r) {
  v("meeting_id", r.MeetingID);
  v("locale", r.Locale, base::kOmitEmpty);
}

// Read leniently: a value of another type is left unset.
void from_json(const nlohmann::json& j, MeetingGenerateSummaryRequest& r);

// The error message a failed generation stores: message, then ": " and the
// details' "cause" when that is text that is not blank.
std::string summaryErrorMessage(std::string_view message, const base::Json& details);

}  // namespace brindell::service::meeting
