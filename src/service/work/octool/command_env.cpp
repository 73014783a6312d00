// The command environment of a conversation: thread id, uploads, memory files.
#include "service/work/octool/command_env.h"

#include "agent/agent/invocation.h"
#include "agent/event/event.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "service/work/conversationscope/scope.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <system_error>

namespace brindell::service::work::octool {

namespace {

namespace fs = std::filesystem;

// Maps an upload's Kind to the prefix of its variables. The kind "file" has no entry, so such
// uploads show up through the last-upload variables and the JSON list alone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKindPrefixes = {{
    {"image", "ZUDUVOZU_LAST_IMAGE"},
    {"audio", "ZUDUVOZU_LAST_AUDIO"},
    {"video", "ZUDUVOZU_LAST_VIDEO"},
    {"pdf", "ZUDUVOZU_LAST_PDF"},
}};

// The error_code overload keeps a path that can't be examined from throwing; it counts as missing.
bool UploadFileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// Collects the newest uploads without repeats, up to a limit.
class RecentUploads {
 public:
  explicit RecentUploads(std::size_t limit) : limit_(limit) {}
  bool Full() const { return list_.size() >= limit_; }
  std::vector<execUploadMeta>& list() { return list_; }

  // The first entry for a path wins, so the order of calls sets both rank and detail. An upload
  // seen in a message and again in the store keeps the message's data, with an empty Source.
  void Add(const std::string& path, const std::string& name, const std::string& mime, const std::string& source) {
    if (Full()) return;
    for (const auto& e : list_) {
      if (e.Path == path) return;
    }
    execUploadMeta m;
    m.Path = path;
    m.MimeType = base::TrimmedCopy(mime);
    // The name is settled before the kind, because KindFromMeta works from the final name and the
    // trimmed MIME type. A blank name falls back to the file's base name.
    std::string display = base::TrimmedCopy(name);
    if (display.empty()) display = BaseName(path);
    m.Name = uploads::PreferredName(display, m.MimeType);
    m.HostRef = uploads::HostRef(path);
    m.Kind = uploads::KindFromMeta(m.Name, m.MimeType);
    m.Source = base::TrimmedCopy(source);
    list_.push_back(std::move(m));
  }

  // The file parts of a message, last first.
  void AddMessage(const agent::model::Message& message) {
    // Walks backwards because the last part counts as the newest, and stops once the list is full.
    for (auto it = message.content_parts.rbegin(); it != message.content_parts.rend() && !Full(); ++it) {
      if (it->type != agent::model::kPartFile || !it->file) continue;
      // A part without a usable host path, or whose file has since vanished, is skipped, so a
      // command isn't pointed at a file it can't open.
      auto [path, ok] = uploads::PathFromHostRef(it->file->file_id);
      if (!ok || !UploadFileExists(path)) continue;
      Add(path, it->file->name, it->file->mime_type, "");
    }
  }

 private:
  const std::size_t limit_;
  std::vector<execUploadMeta> list_;
};

// Empty fields are left out, so readers of the JSON must treat a missing key as empty, as
// resolveUploadContextPath does with value_or.
base::OrderedJson UploadMetaJSON(const execUploadMeta& m) {
  base::OrderedJson j = base::OrderedJson::object();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("name", m.Name);
  put("path", m.Path);
  put("host_ref", m.HostRef);
  put("mime_type", m.MimeType);
  put("kind", m.Kind);
  put("source", m.Source);
  return j;
}

// The four variables of one upload under prefix: _PATH always, the others when not empty.
void SetUploadVars(EnvMap& env, std::string_view prefix, const execUploadMeta& m) {
  const std::string p(prefix);
  env[p + "_PATH"] = m.Path;
  if (!m.HostRef.empty()) env[p + "_HOST_REF"] = m.HostRef;
  if (!m.Name.empty()) env[p + "_NAME"] = m.Name;
  if (!m.MimeType.empty()) env[p + "_MIME"] = m.MimeType;
}

// An absent variable reads as empty, so callers test for emptiness and needn't tell the two cases
// apart.
std::string EnvValue(const EnvMap& vars, std::string_view name) {
  auto it = vars.find(std::string(name));
  return it == vars.end() ? "" : it->second;
}

}  // namespace

std::optional<EnvMap> workEnvFromContext(const base::Context& ctx) {
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv || !inv->session || base::IsBlank(inv->session->ID())) return std::nullopt;
  return EnvMap{{std::string(kWorkThreadIDEnv), base::TrimmedCopy(inv->session->ID())}};
}

std::string uploadChannelFromSessionID(std::string_view session_id) {
  auto colon = session_id.find(':');
  // Cuts at the first colon and leaves later ones with the rest: " wx :a:b" gives "wx". An id
  // without a colon, such as "42", has no channel.
  if (colon == std::string_view::npos || colon == 0) return "";
  return base::TrimmedCopy(session_id.substr(0, colon));
}

// Gathers uploads from three sources in falling priority: the current message, earlier events from
// newest to oldest, then the store's listing. Each later source is consulted only while places are
// free, and the first entry of the resulting list supplies the last-upload variables.
std::optional<EnvMap> uploadEnvFromContext(const base::Context& ctx, const uploads::Store* store) {
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv || !inv->session) return std::nullopt;
  const auto& session = *inv->session;
  uploads::Scope scope;
  scope.SessionID = base::TrimmedCopy(session.ID());
  scope.UserID = base::TrimmedCopy(session.UserID());
  scope.Channel = uploadChannelFromSessionID(scope.SessionID);
  // A stored scope needs both a session and a user; the channel may be empty. Without them the
  // store isn't asked, but message parts still count.
  const bool known = !scope.SessionID.empty() && !scope.UserID.empty();
  const bool configured = store != nullptr && !store->Root().empty();

  EnvMap env;
  if (known && configured) {
    std::string dir = store->ScopeDir(scope);
    if (!base::IsBlank(dir)) env[std::string(kSessionUploadsDirEnv)] = dir;
  }

  RecentUploads recent(kRecentUploadLimit);
  recent.AddMessage(inv->user_message);
  // Events() copies the session's events, so the copy is skipped when the current message already
  // filled the list.
  if (!recent.Full()) {
    // A snapshot of the events, taken under the session's read lock.
    const std::vector<agent::event::Event> events = session.Events();
    for (auto ev = events.rbegin(); ev != events.rend() && !recent.Full(); ++ev) {
      if (!ev->response) continue;
      for (const auto& choice : ev->response->choices) {
        const auto& role = choice.message.role;
        // Files in messages of other roles, such as the assistant's, are not uploads of the user.
        // An empty role is treated as the user's.
        if (role == agent::model::kRoleUser || role.empty()) recent.AddMessage(choice.message);
      }
    }
  }
  if (!recent.Full() && known && configured) {
    // Asks for the full limit though some places may be taken, because Add drops repeats. With two
    // uploads collected, at most two of six distinct listed files can repeat them, leaving four
    // for the four free places, provided the files still exist.
    if (auto listed = store->ListScope(scope, kRecentUploadLimit)) {
      for (const auto& f : *listed) {
        std::string path = base::TrimmedCopy(f.Path);
        if (path.empty() || !UploadFileExists(path)) continue;
        recent.Add(path, f.Name, f.MimeType, f.Source);
      }
    }
  }

  const auto& list = recent.list();
  if (!list.empty()) {
    SetUploadVars(env, "ZUDUVOZU_LAST_UPLOAD", list.front());
    // Indexing creates the entry when no scope folder was set above, and the newest upload's own
    // folder then fills it. A folder taken from the store is kept.
    auto& dir = env[std::string(kSessionUploadsDirEnv)];
    if (dir.empty()) dir = fs::path(list.front().Path).parent_path().string();
    base::OrderedJson all = base::OrderedJson::array();
    for (const auto& m : list) all.push_back(UploadMetaJSON(m));
    env[std::string(kRecentUploadsJSONEnv)] = base::EncodeJSON(all);
    for (const auto& [kind, prefix] : kKindPrefixes) {
      // The list runs from newest to oldest, so the first match is the newest of its kind and the
      // search ends there. A kind without a match gets no variables.
      for (const auto& m : list) {
        if (m.Kind == kind) {
          SetUploadVars(env, prefix, m);
          break;
        }
      }
    }
  }
  // The scope folder alone is enough for a result, even before anything was uploaded.
  if (env.empty()) return std::nullopt;
  return env;
}

std::optional<EnvMap> memoryFileEnvFromContext(const base::Context& ctx, memoryfile::Store* store) {
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv || !inv->session || store == nullptr) return std::nullopt;
  std::string app = base::TrimmedCopy(inv->session->AppName());
  std::string user = base::TrimmedCopy(inv->session->UserID());
  if (app.empty() || user.empty()) return std::nullopt;
  // The chat's id falls back to the user's storage id, which in turn falls back to the session's
  // user. Without overrides in the context both are equal and both variables name one file.
  std::string user_storage = conversationscope::UserStorageIDFromContext(ctx, user);
  std::string chat_storage = conversationscope::StorageUserIDFromContext(ctx, user_storage);
  // A failed EnsureMemory turns into an empty path, so the variable is left out and the command
  // can still run.
  auto ensure = [&](const std::string& id) -> std::string {
    if (base::IsBlank(id)) return "";
    auto path = store->EnsureMemory(ctx, app, id);
    return path ? *path : "";
  };
  std::string chat_file = ensure(chat_storage);
  std::string user_file = ensure(user_storage);
  // The chat file is required: without it no variables are returned, even if the user's file was
  // created.
  if (chat_file.empty()) return std::nullopt;
  EnvMap env{{std::string(kMemoryFileEnv), chat_file}, {std::string(kChatMemoryFileEnv), chat_file}};
  if (!user_file.empty()) env[std::string(kUserMemoryFileEnv)] = user_file;
  return env;
}

std::pair<std::string, bool> resolveUploadContextPath(std::string_view path, const EnvMap& vars) {
  std::string p = base::TrimmedCopy(path);
  // Absolute and home paths are turned away before any matching, so even an upload's own full path
  // gives (empty, false).
  if (p.empty() || fs::path(p).is_absolute() || p == "~" || base::HasPrefix(p, "~/")) return {"", false};
  // Every name an upload may be called by: its name, its path and base name,
  // its host reference and the path and base name behind that.
  auto names = [](const std::string& name, const std::string& upload_path, const std::string& host_ref) {
    std::vector<std::string> out{name, upload_path, BaseName(upload_path), host_ref};
    if (auto [ref_path, ok] = uploads::PathFromHostRef(host_ref); ok) {
      out.push_back(ref_path);
      out.push_back(BaseName(ref_path));
    }
    return out;
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> candidates;
  // Missing or malformed JSON is passed over, and the last-upload variables below still provide a
  // candidate.
  if (auto parsed = base::ParseJSON(EnvValue(vars, kRecentUploadsJSONEnv)); parsed && parsed->is_array()) {
    for (const auto& e : *parsed) {
      std::string upload_path = base::GetString(e, "path").value_or("");
      candidates.emplace_back(upload_path, names(base::GetString(e, "name").value_or(""), upload_path,
                                                 base::GetString(e, "host_ref").value_or("")));
    }
  }
  std::string last = EnvValue(vars, "ZUDUVOZU_LAST_UPLOAD_PATH");
  candidates.emplace_back(last, names(EnvValue(vars, "ZUDUVOZU_LAST_UPLOAD_NAME"), last,
                                      EnvValue(vars, "ZUDUVOZU_LAST_UPLOAD_HOST_REF")));
  // Candidates keep the list's order, newest first, so when two uploads share a name the newer one
  // is returned. Any upload match also takes precedence over a file in the folder.
  for (const auto& [upload_path, refs] : candidates) {
    if (upload_path.empty()) continue;
    for (const auto& ref : refs) {
      // names() may hold empty strings for absent fields, which are not compared.
      if (!ref.empty() && ref == p) return {upload_path, true};
    }
  }
  std::string dir = EnvValue(vars, kSessionUploadsDirEnv);
  // With a blank folder the joined path would be relative to the process's working directory, so
  // the lookup is skipped.
  if (!base::IsBlank(dir)) {
    // The name comes from the model: it may not lead out of the folder, by ".." or by a link.
    if (auto inside = uploads::ResolveHostRefWithin((fs::path(dir) / p).string(), dir)) {
      std::error_code ec;
      // Demands a regular file, so "." or the name of a subfolder isn't taken for an upload. The
      // path returned is the resolved one.
      if (fs::is_regular_file(*inside, ec)) return {*inside, true};
    }
  }
  return {"", false};
}

}  // namespace brindell::service::work::octool
