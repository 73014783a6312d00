// The output redactor the work runtime installs on the command manager:
// lines that give a secret-looking name a value lose the value, the known
// values of secret-looking variables (from the command's environment and from
// assignments in the command itself) are replaced wherever they appear, and
// so are the secrets the program itself holds.
#pragma once

#include "service/work/octool/exec/request.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::octool {

// One value to hide wherever it appears.
struct sensitiveValue {
  std::string Name;  // upper case
  std::string Value;
  bool AllowShort = false;  // also used when shorter than 6 bytes
};

// The secret values the program holds (skill credentials, endpoint keys,
// tokens), which no command output may show, whatever its shape.
class SecretValueSource {
 public:
  virtual ~SecretValueSource() = default;
  // The values held now; asked each time output is handed out.
  virtual std::vector<std::string> SecretValues() const = 0;
};

// Held values shorter than this are left alone: masking them would mask
// ordinary words, and no real key is that short.
inline constexpr std::size_t kMinHeldSecretBytes = 6;

// True when the name contains TOKEN, SECRET, PASSWORD, PASSWD, API_KEY,
// ACCESS_KEY or PRIVATE_KEY in any letter case.
bool isSensitiveEnvName(std::string_view name);

// The cleaned output; blank output comes back unchanged.
std::string redactCommandOutput(const CommandRequest& request, const std::string& output);
// redactCommandOutput, then every held value of secrets (none without a
// source) replaced by "[REDACTED]", longest first.
OutputRedactor NewCommandOutputRedactor(std::shared_ptr<const SecretValueSource> secrets);

// The assignment and colon lines of sensitive names with their values masked.
std::string redactSensitiveKeyValueLines(std::string_view text);
// The values to replace, longest first. Environment values that are plainly
// settings (true/false, yes/no, on/off, 1 to 5 digits) are left out.
std::vector<sensitiveValue> knownSensitiveValues(const CommandRequest& request);

}  // namespace brindell::service::work::octool
