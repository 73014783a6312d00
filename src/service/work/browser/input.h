// The browser tool's arguments: the record one call decodes into, strictly
// (integers take integer literals only, a wrong JSON type fails, null means
// absent, unknown keys are ignored), and the schema the model is shown.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::work::browser {

// The nested act request under "request".
struct actRequest {
  std::string Kind;
  std::string TargetID;
  std::string Ref;
  std::optional<bool> DoubleClick;
  std::string Button;
  std::optional<std::vector<std::string>> Modifiers;
  std::string Text;
  std::optional<bool> Submit;
  std::optional<bool> Slowly;
  std::string Key;
  std::optional<std::int64_t> DelayMs;
  std::string StartRef;
  std::string EndRef;
  std::optional<std::vector<std::string>> Values;
  std::optional<std::vector<base::Json>> Fields;
  std::optional<std::int64_t> Width;
  std::optional<std::int64_t> Height;
  std::optional<std::int64_t> TimeMs;
  std::string Selector;
  std::string URL;
  std::string LoadState;
  std::string TextGone;
  std::optional<std::int64_t> TimeoutMs;
  std::string Fn;
};

struct input {
  std::string Action;
  std::string Target;
  std::string Node;
  std::string Profile;
  std::string TargetURL;
  std::string URL;
  std::string TargetID;
  std::string Operation;
  std::string Store;
  std::string Value;
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> MaxChars;
  std::string Mode;
  std::string SnapshotFormat;
  std::string Refs;
  std::optional<bool> Interactive;
  std::optional<bool> Compact;
  std::optional<std::int64_t> Depth;
  std::string Selector;
  std::string Frame;
  std::optional<bool> Labels;
  std::optional<bool> FullPage;
  std::string Ref;
  std::string Element;
  std::string Type;
  std::string Level;
  std::map<std::string, std::string> Headers;
  std::optional<bool> Offline;
  std::string Username;
  std::string Password;
  base::Json Cookie;  // an object, or null
  std::string Path;
  std::optional<std::vector<std::string>> Paths;
  std::string InputRef;
  std::string Filename;
  std::optional<std::int64_t> TimeoutMs;
  std::optional<bool> Clear;
  std::optional<bool> Accept;
  std::string PromptText;
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::optional<double> Accuracy;
  std::string Origin;
  std::string ColorScheme;
  std::string TimezoneID;
  std::string Locale;
  std::string Name;
  std::optional<actRequest> Request;
  // The top-level act fields ("kind", "text", "key", ...), read by the same
  // rules as "request"; act uses them when no request object is given, and
  // "key" also names a storage key.
  actRequest Act;
};

// args (a JSON object; null counts as empty) as an input record; a failure
// says which key held what.
base::Result<input> decodeInput(const base::Json& args);

// The tool's description and input schema.
std::string browserDescription();
base::Json browserSchema();

}  // namespace brindell::service::work::browser
