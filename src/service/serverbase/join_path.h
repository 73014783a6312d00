// URL joining for the services that talk to the product's own web services.
#pragma once

#include <string>
#include <string_view>

namespace brindell::service::serverbase {

// base (trimmed, one trailing "/" dropped) followed by path with exactly the
// leading "/" it needs; path unchanged when base is blank.
std::string JoinPath(std::string_view base, std::string_view path);

}  // namespace brindell::service::serverbase
