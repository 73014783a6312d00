// The message gateway's wire records: an inbound message from an outside
// channel with its content parts (text, image, audio, file, location,
// link), as JSON with byte fields in base64. The debug trace recorder
// summarises them; the gateway speaks them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brindell::service::work::gwproto {

struct ImagePart {
  std::string URL;     // "url"
  std::string Data;    // "data": bytes
  std::string Detail;  // "detail"
  std::string Format;  // "format"
};

struct AudioPart {
  std::string URL;
  std::string Data;
  std::string Format;
};

struct FilePart {
  std::string Filename;
  std::string Data;
  std::string FileID;
  std::string Format;
  std::string URL;
};

struct LocationPart {
  double Latitude = 0;
  double Longitude = 0;
  std::string Name;
};

struct LinkPart {
  std::string URL;
  std::string Title;
};

struct ContentPart {
  std::string Type;
  std::optional<std::string> Text;
  std::optional<ImagePart> Image;
  std::optional<AudioPart> Audio;
  std::optional<FilePart> File;
  std::optional<LocationPart> Location;
  std::optional<LinkPart> Link;
};

struct MessageRequest {
  std::string Channel;
  std::string From;
  std::string To;
  std::string Thread;
  std::string MessageID;
  std::string Text;
  std::vector<ContentPart> ContentParts;
  std::string RequestSystemPrompt;
  std::string UserID;
  std::string SessionID;
  std::string RequestID;
  std::map<std::string, std::string> Extensions;  // raw JSON texts by key
};

// Empty texts, zero numbers and absent parts are left out; bytes are base64.
base::OrderedJson ToJSON(const MessageRequest& r);
base::OrderedJson ToJSON(const ContentPart& p);
base::OrderedJson ToJSON(const LocationPart& p);
base::OrderedJson ToJSON(const LinkPart& p);

// Fails on a value of the wrong type or bytes that are no base64.
base::Result<MessageRequest> MessageRequestFromJSON(const base::Json& j);

}  // namespace brindell::service::work::gwproto
