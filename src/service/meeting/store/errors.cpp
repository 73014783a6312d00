/*
 * Builds the meeting service's coded errors and carries them inside base::Error. ToError attaches
 * a copy of the MeetingError as the detail, and AsMeetingError finds it again. The wrap functions
 * give a code to errors that have none and hand back one that already carries a MeetingError, so
 * the code given closest to the failure wins. Their Status forms let success through unchanged.
 */
#include "service/meeting/store/errors.h"

#include "base/error/invalid_request.h"
#include "base/text/text.h"

#include <memory>

namespace brindell::service::meeting {
namespace {

// An empty dictionary is kept as none, so the JSON form leaves details out.
base::Json meetingDetailsOrNull(base::Json details) {
  // A list, a string or any other value that is not an object becomes null as well.
  if (!details.is_object() || details.empty()) return nullptr;
  return details;
}

std::string meetingRoleWord(std::string_view role) {
  if (role == kMeetingRoleASR) return "ASR";
  return std::string(role);
}

}  // namespace

MeetingError::MeetingError(std::string code, std::string message, base::Json details)
    : Code(std::move(code)), Message(std::move(message)), Details(meetingDetailsOrNull(std::move(details))) {}

// The code stands in for a missing message, so the error text isn't blank.
std::string MeetingError::Text() const { return Message.empty() ? Code : Message; }

base::OrderedJson MeetingError::ToJSON() const {
  base::OrderedJson j = {{"code", Code}, {"message", Message}};
  if (Details.is_object() && !Details.empty()) j["details"] = base::OrderedJson(Details);
  return j;
}

base::Error MeetingError::ToError() const {
  // The detail is a shared copy, so the error may outlive the MeetingError it was made from.
  base::Error err = base::Error(Text(), Code).WithDetail(std::make_shared<const MeetingError>(*this));
  // The callers' mistakes, so that the layers answering them say so (404,
  // 400); the meeting's own code stays the one the page reads.
  if (Code == kMeetingNotFound) return err.WithCause(base::Error(Text(), std::string(base::kRequestNotFoundCode)));
  if (Code == kMeetingIDRequired) return err.WithCause(base::Error(Text(), std::string(base::kInvalidRequestCode)));
  return err;
}

base::Error meetingServiceError(std::string_view code, std::string_view message, base::Json details) {
  return MeetingError(std::string(code), std::string(message), std::move(details)).ToError();
}

// Null when the error carries no MeetingError, so callers must test it unless they know the error
// has a code.
const MeetingError* AsMeetingError(const base::Error& err) { return base::As<MeetingError>(err); }

MeetingError newMeetingErrorWithCause(std::string_view code, std::string_view message,
                                      const std::optional<base::Error>& cause, base::Json details) {
  // Writing a key into a list or a string would throw, so details of another kind are replaced by
  // an empty object first. A "cause" the caller put in is overwritten.
  if (!details.is_object()) details = base::Json::object();
  if (cause) details["cause"] = cause->message();
  return MeetingError(std::string(code), std::string(message), std::move(details));
}

base::Error wrapMeetingError(const base::Error& err, std::string_view code, std::string_view message,
                             base::Json details) {
  // The error of the chain that holds the MeetingError is handed back as it is.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    // A link without a detail gives null here and is passed over. On a match the new code, message
    // and details are dropped, and so are the links around the match: a plain error caused by
    // meeting_not_found comes back as meeting_not_found alone.
    if (dynamic_cast<const MeetingError*>(e->detail()) != nullptr) return *e;
  }
  return newMeetingErrorWithCause(code, message, err, std::move(details)).ToError();
}

base::Status wrapMeetingError(const base::Status& err, std::string_view code, std::string_view message,
                              base::Json details) {
  // A Status is true when it holds no error, so this is the success path.
  if (err) return base::Ok();
  return tl::unexpected(wrapMeetingError(err.error(), code, message, std::move(details)));
}

base::Error wrapMeetingLookupError(const base::Error& err, std::string_view code, std::string_view message,
                                   const std::string& meeting_id) {
  // Goes by the wording, in any letter case, and before the chain is searched. Rewording either
  // message at its source would therefore turn these errors into the caller's general code.
  std::string text = base::ToLower(err.message());
  if (base::Contains(text, "meeting id is required")) {
    return MeetingError(std::string(kMeetingIDRequired), "meeting id is required").ToError();
  }
  if (base::Contains(text, "meeting not found")) {
    return MeetingError(std::string(kMeetingNotFound), "meeting not found", {{"meeting_id", meeting_id}}).ToError();
  }
  return wrapMeetingError(err, code, message, {{"meeting_id", meeting_id}});
}

base::Status wrapMeetingLookupError(const base::Status& err, std::string_view code, std::string_view message,
                                    const std::string& meeting_id) {
  if (err) return base::Ok();
  return tl::unexpected(wrapMeetingLookupError(err.error(), code, message, meeting_id));
}

MeetingError newMeetingModelErrorWithCause(std::string_view code, std::string_view role,
                                           std::string_view model_name, std::string_view model_status,
                                           const std::optional<base::Error>& cause) {
  // Only the parts that are known become keys. With none of them and no cause the object stays
  // empty, and the MeetingError keeps no details.
  base::Json details = base::Json::object();
  if (!role.empty()) details["role"] = role;
  if (!model_name.empty()) details["model_name"] = model_name;
  if (!model_status.empty()) details["status"] = model_status;
  if (cause) details["cause"] = cause->message();
  return MeetingError(std::string(code), meetingModelErrorMessage(code, role, model_name, model_status),
                      std::move(details));
}

std::string meetingModelErrorMessage(std::string_view code, std::string_view role, std::string_view model_name,
                                     std::string_view model_status) {
  // The role opens most of the messages, with the ASR role written in capitals: a model "x" that
  // can't be found gives "ASR model not found: x".
  std::string who = meetingRoleWord(role);
  if (code == kMeetingModelNotConfigured) return fmt::format("{} model is not configured", who);
  if (code == kMeetingModelNotFound) return fmt::format("{} model not found: {}", who, model_name);
  if (code == kMeetingModelNotInstalled) {
    return fmt::format("{} model is not installed: {} (status: {})", who, model_name, model_status);
  }
  if (code == kMeetingASRModelUnsupported) {
    return fmt::format("ASR model does not support meeting live ASR: {}", model_name);
  }
  if (code == kMeetingModelStatusUnavailable) return "meeting model status checker is not configured";
  if (code == kMeetingModelRuntimeUnavailable) return "meeting model runtime is not configured";
  if (code == kMeetingModelStartFailed) return fmt::format("{} model failed to start: {}", who, model_name);
  // A code not listed above still gets a readable message.
  return "meeting model check failed";
}

}  // namespace brindell::service::meeting
