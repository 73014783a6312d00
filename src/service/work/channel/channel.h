// Messaging channels as outbound delivery sees them: a channel has a name
// and its own receive loop, and may send text, whole messages with files,
// or both. A sender plugs into the outbound router by registering.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::service::work::channel {

struct OutboundFile {
  std::string Path;
  std::string Name;
  bool AsVoice = false;  // send an audio file as a voice message
};

struct OutboundMessage {
  std::string Text;
  std::vector<OutboundFile> Files;
};

class Channel {
 public:
  virtual ~Channel() = default;
  // The channel's name ("telegram", "wecom").
  virtual std::string ID() const = 0;
  // The channel's own receive loop; the router never calls it.
  virtual base::Status Run(const base::Context& ctx) = 0;
};

class TextSender : public virtual Channel {
 public:
  virtual base::Status SendText(const base::Context& ctx, const std::string& target, const std::string& text) = 0;
};

class MessageSender : public virtual Channel {
 public:
  virtual base::Status SendMessage(const base::Context& ctx, const std::string& target,
                                   const OutboundMessage& message) = 0;
};

}  // namespace brindell::service::work::channel
