/*
 * Builds the artifact-start event and sends it through the graph emitter found on the invocation.
 * EmitArtifactStart first resolves the emitter, then records what it announces, fills the event's
 * state delta with the payload JSON and flags, stamps it and emits it. The lookup tells three
 * outcomes apart: an emitter, none (a null pointer inside a successful result) and an entry of the
 * wrong type (an error).
 */
#include "agent/artifact/announce/emitter.h"

#include "agent/agent/invocation.h"
#include "agent/event/event.h"
#include "agent/artifact/announce/artifact.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <any>
#include <optional>

namespace brindell::agent::artifact::announce {

namespace {

using agent::Invocation;
using GraphEmitter = graph::EventEmitter;

// The emitter stored on inv: none when the entry is absent or holds null.
base::Result<std::shared_ptr<GraphEmitter>> StoredEmitter(const Invocation& inv) {
  auto entry = inv.GetState(std::string(kEventEmitterStateKey));
  if (!entry || !entry->has_value()) return nullptr;
  // The pointer form of any_cast yields null on a type mismatch instead of throwing. It matches
  // only this exact shared_ptr type; a stored but null shared_ptr also matches and is returned as
  // "none".
  if (const auto* emitter = std::any_cast<std::shared_ptr<GraphEmitter>>(&*entry)) return *emitter;
  // A bare nullptr has its own type inside std::any, so it needs its own test to count as "none"
  // and not as a wrong type.
  if (std::any_cast<std::nullptr_t>(&*entry) != nullptr) return nullptr;
  return base::Err("{} is not a graph event emitter", base::Quote(kEventEmitterStateKey));
}

// The JSON text of the payload record of kind, or "null" for kinds without one.
std::string PayloadJSON(std::string_view kind, std::string_view name, std::string_view extension) {
  // Stays null for audio, video and other, which encodes as the text "null".
  base::OrderedJson payload;  // null
  if (kind == kArtifactTypeCode) {
    ArtifactCode code;
    code.Language = std::string(extension);
    payload = code;
  } else if (kind == kArtifactTypeImage) {
    ArtifactImage image;
    image.Name_ = std::string(name);
    image.Type = std::string(extension);
    payload = image;
  } else if (kind == kArtifactTypeDocument) {
    ArtifactDocument document;
    document.Name_ = std::string(name);
    document.Type = std::string(extension);
    payload = document;
  }
  return base::EncodeJSON(payload);
}

}  // namespace

base::Result<std::shared_ptr<GraphEmitter>> EventEmitter::getGraphEventEmitter(const base::Context& ctx) const {
  auto inv = agent::InvocationFromContext(ctx);
  if (!inv) return base::Err("invocation does not exist");
  auto own = StoredEmitter(*inv);
  if (!own) return own;
  // The line above tests the result, this one the pointer inside it: only a successful null goes
  // on to the parent.
  if (*own) return own;
  if (const Invocation* parent = inv->Parent()) {
    auto inherited = StoredEmitter(*parent);
    // A wrong-typed parent entry is reported as such; only a null falls through to "unavailable".
    // The search ends at this one parent.
    if (!inherited || *inherited) return inherited;
  }
  return base::Err("event emitter is unavailable");
}

base::Status EventEmitter::EmitArtifactStart(const base::Context& ctx, std::string_view name,
                                             std::string_view extension, bool stream) {
  // Resolved before the members are written, so a failed lookup leaves the previous announcement
  // in place.
  auto emitter = getGraphEventEmitter(ctx);
  if (!emitter) return tl::unexpected(emitter.error());
  auto inv = agent::InvocationFromContext(ctx);
  if (!inv) return base::Err("invocation does not exist");

  std::string kind = GetArtifactType(extension);
  name_ = std::string(name);
  artifact_type_ = kind;
  extension_ = std::string(extension);

  model::Response response;
  response.object = std::string(kObjectArtifact);
  auto ev = event::New(inv->id, "", std::move(response));
  ev.state_delta[std::string(kDeltaArtifact)] = PayloadJSON(kind, name, extension);
  ev.state_delta[std::string(kDeltaStatus)] = std::string(kStatusStart);
  ev.state_delta[std::string(kDeltaArtifactType)] = kind;
  ev.state_delta[std::string(kDeltaArtifactStream)] = stream ? "true" : "false";
  // Stamping has to come before the move in the next line, after which ev is spent.
  inv->Stamp(ev);
  return (*emitter)->Emit(std::move(ev));
}

}  // namespace brindell::agent::artifact::announce
