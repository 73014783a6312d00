// The custom front-end events of the product, each registered once with the
// name of the record its data carries, before the shell runs. A name the
// shell sends itself, or one already registered with another data type, is
// refused; registering the same pair again changes nothing.
#pragma once

#include "base/error/error.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::desktop {

class FrontendEventTypes {
 public:
  base::Status Register(std::string_view name, std::string_view dataType);
  // The data type registered under name, if any.
  std::optional<std::string> DataTypeOf(std::string_view name) const;

 private:
  mutable std::mutex mu_;  // guards types_
  std::map<std::string, std::string, std::less<>> types_;
};

// The process's registry.
FrontendEventTypes& ProductEventTypes();
// Registers the product's custom events: the gateway's binding sessions.
base::Status RegisterProductEvents(FrontendEventTypes& types);

}  // namespace brindell::desktop
