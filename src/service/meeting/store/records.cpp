/*
 * Turns the meeting records into ordered JSON by handing each one to base::RecordToJSON. The
 * Fields templates in records.h decide the keys and which empty values are left out, so a new
 * struct member needs a line there to reach the output.
 */
#include "service/meeting/store/records.h"

#include "base/text/record_json.h"

namespace brindell::service::meeting {

base::OrderedJson ToJSON(const MeetingRecord& r) { return base::RecordToJSON(r); }
base::OrderedJson ToJSON(const MeetingParticipant& p) { return base::RecordToJSON(p); }
base::OrderedJson ToJSON(const TranscriptSegment& s) { return base::RecordToJSON(s); }
base::OrderedJson ToJSON(const MeetingSummaryState& s) { return base::RecordToJSON(s); }
base::OrderedJson ToJSON(const MeetingSettings& s) { return base::RecordToJSON(s); }
base::OrderedJson ToJSON(const MeetingDetail& d) { return base::RecordToJSON(d); }
base::OrderedJson ToJSON(const MeetingListResponse& r) { return base::RecordToJSON(r); }
base::OrderedJson ToJSON(const SummaryDelta& d) { return base::RecordToJSON(d); }
base::OrderedJson ToJSON(const TranscriptDelta& d) { return base::RecordToJSON(d); }

}  // namespace brindell::service::meeting
