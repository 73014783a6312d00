// Answers of a run carry message ids of their own: an upstream that repeats
// its completion id in every answer (some proxies and servers do) would
// otherwise make a thread store several answers as one message. Used by the
// translators of the assistant and the work agent, one instance a run.
#pragma once

#include "agent/event/event.h"

#include <optional>
#include <string>

namespace brindell::agent::agui {

class OwnAnswerIDs {
 public:
  // ev with its response named by an id of ours ("msg_" and 128 random
  // bits) when it is a piece or the whole of an answer: the pieces of one
  // answer share it, and a new upstream id or a whole answer starts the
  // next. nullopt for every other event; one that ends an answer for the
  // translators (a node's event, a tool's response, the run's end) ends it
  // here too.
  std::optional<event::Event> Rename(const event::Event& ev);

 private:
  std::string upstream_;  // the upstream's id of the answer being streamed
  std::string own_;       // ours for it, or "" between answers
};

}  // namespace brindell::agent::agui
