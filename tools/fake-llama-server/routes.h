// The HTTP side of fake-llama-server: llama-server's routes with its answer
// shapes, SSE framing and error bodies.
#pragma once

#include "flags.h"
#include "net/http/router.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace fake_llama {

struct ServerState {
  Flags flags;
  Behaviour behaviour;
  std::chrono::steady_clock::time_point ready_at;
  std::atomic<long long> requests{0};
  std::atomic<long long> tokens_predicted{0};
  std::atomic<long long> tokens_prompt{0};

  // Set once the load has got through every check that can end it: like
  // llama-server, the routes answer "loading" until then, so a load that
  // fails never looks ready, however slowly the machine runs.
  std::atomic<bool> loaded{false};

  bool Loading() const { return !loaded || std::chrono::steady_clock::now() < ready_at; }
  // The model id: the alias, else the -m path as given.
  std::string ModelID() const;
};

// Mounts every route on router; state must outlive it.
void MountRoutes(brindell::net::Router& router, ServerState& state);

}  // namespace fake_llama
