/*
 * Lets JSON convert to the chunk and capture option records, both through the same lenient reader.
 */
#include "service/meeting/store/collaborators.h"

#include "base/text/record_json.h"

namespace brindell::service::meeting {

void from_json(const nlohmann::json& j, PCMChunkInput& c) { base::ReadJSONLenient(j, c); }
void from_json(const nlohmann::json& j, MeetingCaptureOptions& o) { base::ReadJSONLenient(j, o); }

}  // namespace brindell::service::meeting
