/*
 * Turns the input of one run into the options the agent runs with. The resolver fixes the user id
 * when it is made; for each run it copies the state into runtime state, stores session metadata,
 * picks out reasoning fields and a model, and gathers late context messages for the working folder
 * and the attached documents. Unusable input does not fail the run: helpers return an empty value
 * or nullopt, and the resolver leaves out the matching option. The document helpers form their own
 * chain, from decoding and cleaning the references to the text the model gets for each one that
 * can be identified.
 */
#include "service/work/runner/run/run_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/agent/invocation.h"
#include "base/error/error.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "service/work/runner/run/tool_policy.h"
#include "service/work/workspace/identity.h"

namespace brindell::service::work {

namespace {

using agent::session::StateMap;
using base::Json;

// Gives a pointer into object, valid only while object is unchanged. A missing key and a
// non-object both give nullptr, but a key holding JSON null gives a pointer to that null, so
// callers test for it themselves.
const Json* StateMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string Slashed(std::string_view path) { return base::ReplaceAll(path, "\\", "/"); }

// A cleaned path of "." names a current folder, not a document, and so counts as no path.
bool UsablePath(std::string_view path) { return !path.empty() && path != "."; }

// The last element of a path written with either separator (documents come
// from Windows machines too).
std::string LastPathElement(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto at = path.find_last_of("/\\");
  // With trailing separators gone, "C:\docs\a.pdf" gives "a.pdf" and "docs/" gives "docs". A path
  // that is only "/" is returned whole, since cutting after it would leave an empty name.
  if (at == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(at + 1));
}

// The conversation's working folder: the workspace itself, so that what the
// agent makes lands among the person's files and nothing of ours does. A
// "sess-"+thread_id folder that an earlier build made there for this
// conversation stays its folder; a link of that name is not followed, so it
// cannot point the agent's writes elsewhere.
base::Result<std::string> ConversationDir(const std::string& root, const std::string& thread) {
  if (!std::string_view(root).starts_with('/')) return base::Err("workspace root {} is not an absolute path", root);
  struct stat st {};
  // stat follows links, so the root itself may be a link to a directory; only the "sess-" folder
  // below is held to lstat.
  if (::stat(root.c_str(), &st) != 0) return base::Err("stat {}: {}", root, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Err("workspace root {} is not a directory", root);
  const std::string earlier = config::JoinPath(root, "sess-" + thread);
  if (::lstat(earlier.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return earlier;
  return root;
}

// The working folder of thread_id under state's "workspace_root", when both
// name one; failures are logged and give none.
std::optional<std::string> WorkSessionDir(const std::string& thread_id, const Json& state) {
  const std::string thread = base::TrimmedCopy(thread_id);
  // The id becomes part of a folder name, so one with a separator is refused: "a/b" would name a
  // folder below "sess-a".
  if (thread.empty() || thread.find_first_of("/\\") != std::string::npos) return std::nullopt;
  const Json* root = StateMember(state, "workspace_root");
  if (root == nullptr || !root->is_string() || base::IsBlank(root->get<std::string>())) return std::nullopt;
  const std::string clean_root = config::CleanPath(base::TrimSpace(root->get<std::string>()));
  auto dir = ConversationDir(clean_root, thread);
  if (!dir) {
    logger::Warnf("work: session dir in {}: {}", clean_root, dir.error().message());
    return std::nullopt;
  }
  return *dir;
}

// Reads one string field of a document reference; null counts as absent.
bool ReadRefString(const Json& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Gives nullopt for a reference of the wrong shape, which makes parseLocalDocumentRefs drop the
// whole list. A null entry is not an error: it decodes to an empty reference that the same
// function then skips.
std::optional<localDocumentRef> DecodeLocalDocumentRef(const Json& entry) {
  localDocumentRef ref;
  if (entry.is_null()) return ref;
  if (!entry.is_object()) return std::nullopt;
  if (!ReadRefString(entry, "path", ref.Path) || !ReadRefString(entry, "name", ref.Name) ||
      !ReadRefString(entry, "host_ref", ref.HostRef) || !ReadRefString(entry, "mime_type", ref.MimeType) ||
      !ReadRefString(entry, "document_cache_id", ref.DocumentCacheID) || !ReadRefString(entry, "md_path", ref.MDPath) ||
      !ReadRefString(entry, "asset_dir", ref.AssetDir)) {
    return std::nullopt;
  }
  if (auto it = entry.find("size"); it != entry.end() && !it->is_null()) {
    auto n = base::NumberOf(*it);
    // Whole numbers only, and kept under 9.2e18 because a cast to int64 is undefined from 2^63,
    // about 9.223e18, upwards. 1024.0 is taken as 1024, while 10.5 is refused.
    if (!n || std::trunc(*n) != *n || std::fabs(*n) >= 9.2e18) return std::nullopt;
    ref.Size = it->is_number_integer() ? *base::IntOf(*it) : static_cast<std::int64_t>(*n);
  }
  return ref;
}

}  // namespace

// Searches from the end and stops at the first user message that has text. Blank text still ends
// the search, giving "", while a user message without a text part is passed over.
std::string latestWorkUserMessage(const agent::agui::RunAgentInput& input) {
  for (auto it = input.messages.rbegin(); it != input.messages.rend(); ++it) {
    if (!base::EqualFold(it->role, "user") || !it->text) continue;
    return base::TrimmedCopy(*it->text);
  }
  return "";
}

// Best effort: failures are logged and the run goes on. The changes are collected in delta first,
// so that a new session is created with them and an existing one gets them in a single update.
void persistWorkSessionMetadata(const base::Context& ctx, agent::session::Service* sessions, std::string_view user_id,
                                const agent::agui::RunAgentInput& input, const Json& state) {
  const std::string thread = base::TrimmedCopy(input.thread_id);
  const std::string user = base::TrimmedCopy(user_id);
  if (sessions == nullptr || thread.empty() || user.empty()) return;
  const agent::session::Key key{std::string(kWorkAppName), user, thread};
  StateMap delta;
  // An absent or null member is left out of delta, so it does not overwrite the value stored for
  // the session earlier.
  for (const char* k : {"workspace_root", "local_documents", "local_images"}) {
    if (const Json* v = StateMember(state, k); v != nullptr && !v->is_null()) delta[k] = *v;
  }
  if (std::string latest = latestWorkUserMessage(input); !latest.empty()) {
    std::string title;
    for (std::string_view piece : base::Fields(latest)) {
      if (!title.empty()) title += ' ';
      title += piece;
    }
    // Runs of white space, line breaks included, were joined into single spaces first, so the 80
    // runes are spent on text. The title follows the latest message and is written again on later
    // runs.
    delta[std::string(kWorkTitleKey)] = std::string(base::TruncateRunes(title, 80));
  }
  if (std::string run = base::TrimmedCopy(input.run_id); !run.empty()) delta[std::string(kWorkLastRunIDKey)] = run;
  auto found = sessions->GetSession(ctx, key);
  if (!found || *found == nullptr) {
    // A new thread starts with its metadata: one commit instead of two.
    auto created = sessions->CreateSession(ctx, key, std::move(delta));
    if (!created) logger::Warnf("work: create session metadata failed: {}", created.error().message());
    return;
  }
  if (delta.empty()) return;
  auto* states = dynamic_cast<agent::session::StateService*>(sessions);
  base::Status updated = states != nullptr ? states->UpdateSessionState(ctx, key, delta)
                                           : base::Status(base::Err("session service keeps no session state"));
  if (!updated) logger::Warnf("work: update session metadata failed: {}", updated.error().message());
}

std::optional<std::int64_t> nonNegativeIntFromAny(const Json& v) {
  // Split by how the number is stored, because an unsigned value above the int64 maximum would
  // turn negative if read as signed. 4096 and 4096.0 give 4096; -1 and 0.5 give nullopt.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = base::IntOf(v);
    if (!i || *i < 0) return std::nullopt;
    return i;
  }
  auto f = base::NumberOf(v);
  // 2^63 is the first float an int64 cannot hold.
  if (!f || *f < 0 || std::trunc(*f) != *f || *f >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(*f);
}

// Copies only known values from pass_through, so a misspelt effort or a negative token count is
// left out. In "effort" mode nothing is written unless reasoning is enabled; in "thinking" mode
// the switch itself is written even when off. Other modes write nothing.
void applyWorkReasoningPassThrough(const Json& state, Json& extra) {
  const Json* pass = StateMember(state, "pass_through");
  if (pass == nullptr || !pass->is_object()) return;
  const std::string mode = base::GetString(*pass, "reasoning_mode").value_or("");
  const bool enabled = base::GetBool(*pass, "reasoning_enabled").value_or(false);
  auto set = [&](const char* key, Json value) {
    // extra becomes an object at the first write, so it stays as it came when nothing applies, and
    // the resolver can then skip the option.
    if (!extra.is_object()) extra = Json::object();
    extra[key] = std::move(value);
  };
  auto set_effort = [&] {
    auto effort = base::GetString(*pass, "reasoning_effort");
    if (effort && (*effort == "low" || *effort == "medium" || *effort == "high")) set("reasoning_effort", *effort);
  };
  if (mode == "effort") {
    if (enabled) set_effort();
  } else if (mode == "thinking") {
    set("thinking_enabled", enabled);
    if (!enabled) return;
    set_effort();
    if (auto keep = base::GetBool(*pass, "preserve_thinking")) set("preserve_thinking", *keep);
    if (const Json* tokens = StateMember(*pass, "thinking_tokens")) {
      if (auto n = nonNegativeIntFromAny(*tokens)) set("thinking_tokens", *n);
    }
  }
}

std::string cleanOptionalPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return "";
  return config::CleanPath(p);
}

std::vector<localDocumentRef> parseLocalDocumentRefs(const Json& value) {
  std::vector<localDocumentRef> out;
  if (!value.is_array()) return out;
  for (const Json& entry : value) {
    auto ref = DecodeLocalDocumentRef(entry);
    if (!ref) return {};
    ref->Path = cleanOptionalPath(ref->Path);
    ref->MDPath = cleanOptionalPath(ref->MDPath);
    ref->AssetDir = cleanOptionalPath(ref->AssetDir);
    ref->Name = base::TrimmedCopy(ref->Name);
    ref->HostRef = base::TrimmedCopy(ref->HostRef);
    ref->MimeType = base::TrimmedCopy(ref->MimeType);
    ref->DocumentCacheID = base::TrimmedCopy(ref->DocumentCacheID);
    // A reference needs at least one of the four fields localDocumentID can use; a name or type
    // alone points at nothing.
    if (ref->DocumentCacheID.empty() && ref->MDPath.empty() && ref->Path.empty() && ref->HostRef.empty()) continue;
    out.push_back(std::move(*ref));
  }
  return out;
}

// Tries the cache id, the host reference, MDPath and then Path. localDocumentFileRef uses another
// order, with the cache id last, so the two results can differ for one document and are not
// interchangeable.
std::string localDocumentID(const localDocumentRef& ref) {
  if (!ref.DocumentCacheID.empty()) return ref.DocumentCacheID;
  if (!ref.HostRef.empty()) return ref.HostRef;
  if (std::string md = cleanOptionalPath(ref.MDPath); UsablePath(md)) return Slashed(md);
  if (std::string path = cleanOptionalPath(ref.Path); UsablePath(path)) return Slashed(path);
  return "";
}

std::string localDocumentName(const localDocumentRef& ref) {
  if (!ref.Name.empty()) return ref.Name;
  for (const std::string* p : {&ref.Path, &ref.MDPath, &ref.HostRef}) {
    std::string_view v = base::TrimSpace(*p);
    if (UsablePath(v)) return LastPathElement(v);
  }
  return "document";
}

std::string localDocumentFileRef(const localDocumentRef& ref) {
  if (!ref.HostRef.empty()) return ref.HostRef;
  if (UsablePath(ref.Path)) return Slashed(ref.Path);
  if (UsablePath(ref.MDPath)) return Slashed(ref.MDPath);
  return ref.DocumentCacheID;
}

std::string localDocumentToolInstruction(const localDocumentRef& ref) {
  const std::string name = base::ToLower(localDocumentName(ref));
  const std::string mime = base::ToLower(base::TrimSpace(ref.MimeType));
  std::string ext;
  // A dot followed by a separator belongs to a folder, so "v1.2/readme" has no extension.
  // "Report.PDF" gives ".pdf" because the name is already in lower case.
  if (auto dot = name.rfind('.'); dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
    ext = name.substr(dot);
  }
  // The first matching group wins, so a PDF type counts even under a name ending in .csv. An old
  // .doc belongs here, while .docx is not in this list.
  if (mime == "application/pdf" || ext == ".pdf" || base::HasPrefix(mime, "image/") || ext == ".ppt" ||
      ext == ".pptx" || ext == ".doc") {
    return "Load brindell-document and use MinerU for this file type; do not call read_document first.";
  }
  if (ext == ".xls" || ext == ".xlsx" || ext == ".xlsm" || ext == ".csv" || base::Contains(mime, "spreadsheet") ||
      base::Contains(mime, "excel")) {
    return "Use read_spreadsheet for this file type.";
  }
  return "Use read_document for this file type; load brindell-document if structured parsing is needed.";
}

std::string localDocumentShortContext(const localDocumentRef& ref) {
  return "Local file " + base::Quote(localDocumentName(ref)) +
         " is attached by reference. path=" + base::Quote(Slashed(ref.Path)) +
         " file_ref=" + base::Quote(localDocumentFileRef(ref)) + " mime_type=" + base::Quote(ref.MimeType) + ". " +
         localDocumentToolInstruction(ref);
}

std::vector<agent::model::Message> localDocumentContextMessages(const Json& state) {
  std::vector<agent::model::Message> out;
  const Json* docs = StateMember(state, "local_documents");
  if (docs == nullptr) return out;
  for (const localDocumentRef& ref : parseLocalDocumentRefs(*docs)) {
    if (localDocumentID(ref).empty()) continue;
    out.push_back(agent::model::Message::User(localDocumentShortContext(ref)));
  }
  return out;
}

agent::agui::RunOptionResolver newWorkAGUIRunOptionResolver(workRunOptionResolverOptions options) {
  if (!options.user_id) {
    // Resolved once for all runs of this resolver. When that fails the id is "", and
    // persistWorkSessionMetadata then stores nothing.
    auto id = resolveWorkUserID();
    options.user_id = id ? *id : "";
  }
  return [o = std::move(options)](
             const base::Context& ctx,
             const agent::agui::RunAgentInput& input) -> base::Result<std::vector<agent::agent::RunOption>> {
    std::vector<agent::agent::RunOption> out;
    const Json& state = input.state;
    if (!state.is_object()) return out;

    StateMap runtime;
    for (const auto& [k, v] : state.items()) runtime[k] = v;
    // Written after the copy, so these two win over state members with the same keys.
    runtime[std::string(kWorkRunPurposeStateKey)] = std::string(kWorkRunPurposeInteractive);
    runtime[std::string(kWorkLastRunIDKey)] = input.run_id;

    persistWorkSessionMetadata(ctx, o.session_service.get(), *o.user_id, input, state);

    Json extra;
    applyWorkReasoningPassThrough(state, extra);

    std::shared_ptr<agent::model::Model> model;
    if (auto name = base::GetString(state, "model"); name && !base::IsBlank(*name)) {
      const std::string wanted = base::TrimmedCopy(*name);
      auto lookup = [&]() -> base::Result<agent::models::GroupedModelWithInfo> {
        if (!o.models) return base::Err("model not found");
        return o.models->GetModelByName(wanted);
      };
      auto found = lookup();
      // The list is refreshed at most once per run, and only when the first lookup fails.
      if (!found && o.refresh_models) {
        o.refresh_models(ctx);
        found = lookup();
      }
      if (found && found->Model) {
        model = found->Model;
        if (found->Provider == agent::models::kProviderBrindell && o.wrap_local) model = o.wrap_local(model);
      } else {
        logger::Warnf("work: model {} not found, will use agent default", base::Quote(wanted));
      }
    }

    std::vector<agent::model::Message> late;
    if (auto dir = WorkSessionDir(input.thread_id, state)) {
      runtime[std::string(kWorkSessionDirKey)] = *dir;
      // The page picks this folder; the command sandbox leaves only the
      // configured workspace (and temporary folders) writable, and commands
      // start in the workspace, so neither may be promised here.
      late.push_back(agent::model::Message::User(
          "The working directory for this conversation is: `" + *dir +
          "`\nPrefer this directory for generated files, and give it as workdir to commands that should run here. "
          "Commands run in a sandbox and can write only where the exec_command description says; when this "
          "directory is not one of those places, write into the workspace instead and tell the user where the files "
          "are. Use explicit absolute paths directly when the user asks for a location outside this directory."));
    }
    // These follow the working folder message, one for each identified document, in the order the
    // state lists them.
    for (auto& m : localDocumentContextMessages(state)) late.push_back(std::move(m));

    out.push_back(agent::agent::WithRuntimeState(std::move(runtime)));
    if (extra.is_object() && !extra.empty()) out.push_back(agent::agent::WithExtraFields(std::move(extra)));
    if (model) out.push_back(agent::agent::WithModel(std::move(model)));
    if (!late.empty()) out.push_back(agent::agent::WithLateContextMessages(std::move(late)));
    return out;
  };
}

}  // namespace brindell::service::work
