// The line edits and reads of the token router's "config.toml" that sign-out
// and the gateway key need. The file is the router's own; only the few lines
// whose form is known are touched, so no TOML library is involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::service::tokenrouter {

inline constexpr const char* kConfigFile = "config.toml";

// content without the table "[table]": its header and every line up to the
// next header; and whether the table was there.
std::pair<std::string, bool> stripTOMLTable(std::string_view content, std::string_view table);

// content with the first line `key = <old value>` (value compared without
// surrounding quotes, ignoring case) rewritten as `key = "new_value"`, its
// indentation kept; and whether a line changed. Tables are not considered.
std::pair<std::string, bool> rewriteTOMLStringField(std::string_view content, std::string_view key,
                                                    std::string_view old_value, std::string_view new_value);

// home_dir/config.toml: the router's configuration file.
std::string ConfigPath(const std::string& home_dir);

// The key of the first "[[gateway.api_keys]]" entry marked is_default = true,
// else of the first entry; empty without one.
std::string parseDefaultGatewayAPIKey(std::string_view content);

// The text between the quotes of `key = "text"` (no escapes read); nullopt
// when line is not of that form.
std::optional<std::string> tomlStringField(std::string_view line, std::string_view key);

}  // namespace brindell::service::tokenrouter
