/*
 * Builds the system messages put before a chat turn: the request's own prompt, the chat's persona,
 * the remembered notes and a list of recent files. Each source is optional, and one that is
 * absent, blank or failing adds nothing instead of stopping the turn. The session ID yields the
 * channel, which helps to select both persona and uploads, while the context can redirect storage
 * from the user to a shared chat scope. injectedContextMessages joins the parts in a fixed order.
 */
#include "service/work/gateway/context.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "base/text/text.h"
#include "service/work/conversationscope/scope.h"
#include "service/work/runtimeprofile/profile.h"

namespace brindell::service::work::gateway {

namespace model = agent::model;

namespace {

// The model reads this text word for word, so the variable, tool and directive names in it have to
// match what the program really offers. The pieces are joined without separators; each one but the
// last needs its closing space.
constexpr std::string_view kUploadGuidance =
    "Use ZUDUVOZU_LAST_UPLOAD_* for the newest file. For multiple recent files in exec_command, use "
    "ZUDUVOZU_RECENT_UPLOADS_JSON. For PDF, presentation, scanned/image, legacy DOC, OCR, or layout-sensitive files, "
    "load brindell-document and use MinerU before read_document. Use read_document for plain text or simple DOCX and "
    "read_spreadsheet for XLS/XLSX/CSV. If a single matching upload is already present, call those tools directly "
    "instead of printing ZUDUVOZU_* variables. When calling message to send an existing upload back to the user, "
    "prefer the stable host_ref from that JSON or ZUDUVOZU_LAST_UPLOAD_HOST_REF instead of guessing a local path. "
    "This list may include both user uploads and bot-generated files previously sent in this chat. When the user "
    "says 'the PDF/audio/video I just sent' or 'the file you just sent me', resolve against this list first. If the "
    "target file came from a recent bot reply, it is still valid to reuse it. If the user replies to an earlier media "
    "message, that replied media is usually the intended target. If the agent wants ZuduVozu chat channels to "
    "auto-attach generated outputs, it may include final reply lines like `MEDIA: /path/to/file` or "
    "`MEDIA_DIR: /path/to/dir`; those directive lines are hidden from users while the matching files are sent. To "
    "send compatible audio as a Telegram voice bubble, it may also include `[[audio_as_voice]]` in the final reply. "
    "Avoid repeating local machine paths or placeholder Telegram filenames in user-facing replies unless the user "
    "explicitly asks. If the requested media kind is not present here, say which files are currently available in "
    "this chat.";

// text without a UTF-8 character that a byte cut left unfinished at its end.
std::string_view dropPartialRune(std::string_view text) {
  // Steps back over continuation bytes to the last lead byte and compares the length it promises
  // with the bytes present. "a" plus the first two bytes of a three-byte character gives back = 1
  // and need = 3; as 2 < 3, only "a" is kept. With all three bytes present, 3 < 3 is false and the
  // text stays whole.
  std::size_t i = text.size();
  std::size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  // Nothing but continuation bytes: there is no lead byte to judge by, so the text is left alone.
  if (i == 0) return text;
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  std::size_t need = 1;
  if ((lead & 0xE0) == 0xC0) need = 2;
  else if ((lead & 0xF0) == 0xE0) need = 3;
  else if ((lead & 0xF8) == 0xF0) need = 4;
  else if (lead >= 0x80) return text;  // not a lead byte: leave the bytes as they are
  return back + 1 < need ? text.substr(0, i - 1) : text;
}

std::optional<model::Message> memoryFileContextMessage(const memoryfile::Store& store, const std::string& path,
                                                       std::string_view label, bool skipTemplate) {
  auto text = store.ReadFile(path, static_cast<int>(kMemoryContextBytes));
  if (!text) return std::nullopt;
  // The fragment is dropped before trimming, so white space that stood in front of it goes as
  // well.
  std::string body = base::TrimmedCopy(dropPartialRune(*text));
  // For callers that ask for it, a file still holding the default template counts as no memory at
  // all.
  if (skipTemplate && memoryfile::IsDefaultTemplate(body)) return std::nullopt;
  std::string out = memoryfile::BuildContextTextForScope(label, body);
  if (base::IsBlank(out)) return std::nullopt;
  return model::Message::System(std::move(out));
}

}  // namespace

// "telegram:42" gives "telegram"; an ID without a colon, or with nothing before it, counts as
// "http". Only the first colon matters, and since the ID is trimmed first, the result is never
// empty.
std::string channelFromSessionID(std::string_view sessionID) {
  sessionID = base::TrimSpace(sessionID);
  auto colon = sessionID.find(':');
  if (colon == std::string_view::npos || colon == 0) return "http";
  return base::TrimmedCopy(sessionID.substr(0, colon));
}

std::optional<model::Message> requestSystemPromptMessage(std::string_view prompt) {
  prompt = base::TrimSpace(prompt);
  if (prompt.empty()) return std::nullopt;
  return model::Message::System(std::string(prompt));
}

std::optional<model::Message> personaContextMessage(const contextStores& stores, std::string_view userID,
                                                    std::string_view sessionID) {
  if (!stores.personas) return std::nullopt;
  const std::string key = persona::ScopeKeyFromSession(channelFromSessionID(sessionID), userID, sessionID);
  if (base::IsBlank(key)) return std::nullopt;
  auto preset = stores.personas->Get(key);
  // The preset "default" means no persona was chosen, so it is treated like a missing one.
  if (!preset || preset->ID == "default" || base::IsBlank(preset->Prompt)) return std::nullopt;
  return model::Message::System(fmt::format("Active preset persona for this chat:\n- id: {}\n- name: {}\n{}", preset->ID,
                                            preset->Name, preset->Prompt));
}

std::vector<model::Message> memoryFileContextMessages(const base::Context& ctx, const contextStores& stores,
                                                      std::string_view userID) {
  std::vector<model::Message> out;
  if (!stores.memoryFiles) return out;
  const std::string app = runtimeprofile::AppNameFromContext(ctx, stores.appName);
  const std::string user = base::TrimmedCopy(userID);
  if (base::IsBlank(app) || user.empty()) return out;
  // userStorage stands for the person, storageUser for whatever the context says this chat stores
  // under. When they are equal there is one memory file; when they differ, the chat's file comes
  // first and the person's own second, and the labels tell the model which is which.
  const std::string userStorage = conversationscope::UserStorageIDFromContext(ctx, user);
  const std::string storageUser = conversationscope::StorageUserIDFromContext(ctx, userStorage);
  const bool same = userStorage == storageUser;

  // A failure here only leaves this message out; the person's own file below is still tried.
  if (auto path = stores.memoryFiles->EnsureMemory(ctx, app, storageUser)) {
    if (auto m = memoryFileContextMessage(*stores.memoryFiles, *path, same ? "this user" : "the current chat scope",
                                          false)) {
      out.push_back(std::move(*m));
    }
  }
  if (!same) {
    auto path = stores.memoryFiles->MemoryPath(app, userStorage);
    std::error_code ec;
    // The person's file is only looked up, not ensured as the chat's is: if it is absent or still
    // the plain template, it adds nothing. The error code keeps a failing file check from
    // throwing.
    if (path && std::filesystem::is_regular_file(*path, ec)) {
      if (auto m = memoryFileContextMessage(*stores.memoryFiles, *path, "this user", true)) out.push_back(std::move(*m));
    }
  }
  return out;
}

// True for "file_" plus digits up to the first dot, so "file_12.jpg" matches, while "file_.jpg",
// "file_1a.jpg" and "File_12.jpg" do not.
bool isUploadPlaceholderName(std::string_view name) {
  name = base::TrimSpace(name);
  name = name.substr(0, name.find('.'));
  if (!base::HasPrefix(name, "file_") || name.size() == 5) return false;
  for (char c : name.substr(5)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string uploadContextName(const uploads::ListedFile& f) {
  std::string name = base::TrimmedCopy(f.Name);
  if (name.empty()) name = std::filesystem::path(f.Path).filename().string();
  // A numbered name tells the user nothing, so an inbound file is described by its kind instead.
  // Files from other sources keep a name even when it looks like a placeholder, because "your"
  // would be wrong for them.
  if (isUploadPlaceholderName(name) && f.Source == uploads::kSourceInbound) {
    const std::string kind = uploads::KindFromMeta(name, f.MimeType);
    if (kind == "pdf") return "your PDF";
    if (kind == "audio") return "your audio message";
    if (kind == "image") return "your image";
    if (kind == "video") return "your video";
    return "your file";
  }
  return uploads::PreferredName(name, f.MimeType);
}

std::string formatUploadContextLine(const uploads::ListedFile& f) {
  const std::string name = uploadContextName(f);
  std::string line = fmt::format("- {} [{}", name, uploads::KindFromMeta(name, f.MimeType));
  if (f.Source == uploads::kSourceDerived) line += ", derived";
  return line + "]";
}

// Relies on files arriving newest first: the first of each kind wins and later ones are passed
// over. For b.pdf, c.png, a.pdf the lines are "- pdf: b.pdf" and an image line for c.png. The
// catch-all kind "file" gets no line.
std::string buildUploadKindSummary(const std::vector<uploads::ListedFile>& files) {
  std::set<std::string> taken;
  std::string out;
  for (const auto& f : files) {
    const std::string kind = uploads::KindFromMeta(f.Name, f.MimeType);
    if (kind == "file" || !taken.insert(kind).second) continue;
    const std::string name = uploadContextName(f);
    if (base::IsBlank(name)) continue;
    if (!out.empty()) out += "\n";
    out += fmt::format("- {}: {}", kind, name);
  }
  return out;
}

// Nothing is sorted here; the promise of "newest first" in the heading holds only if the caller
// passes the files that way. The summary heading is left out when no file has a specific kind.
std::string buildUploadContextText(const std::vector<uploads::ListedFile>& files) {
  std::string out = "Recent chat files/media available to tools in this session (newest first):";
  for (const auto& f : files) out += "\n" + formatUploadContextLine(f);
  if (std::string summary = buildUploadKindSummary(files); !summary.empty()) {
    out += "\nLatest matching file by kind in this chat:\n" + summary;
  }
  out += "\n";
  out += kUploadGuidance;
  return out;
}

std::optional<model::Message> uploadContextMessages(const base::Context& ctx, const contextStores& stores,
                                                    std::string_view userID, std::string_view sessionID) {
  if (!stores.uploads) return std::nullopt;
  // Uploads are looked up under the storage user, so members of a chat with shared storage see the
  // same files, whereas the persona is looked up by the plain user ID.
  const uploads::Scope scope{.Channel = channelFromSessionID(sessionID),
                             .UserID = conversationscope::StorageUserIDFromContext(ctx, userID),
                             .SessionID = base::TrimmedCopy(sessionID)};
  auto files = stores.uploads->ListScope(scope, kUploadContextFiles);
  // A failed listing is treated like an empty one, so the model is not told about files and the
  // guidance text is left out too.
  if (!files || files->empty()) return std::nullopt;
  return model::Message::System(buildUploadContextText(*files));
}

// The order of these steps is the order the model reads: the request's prompt, persona, memory,
// uploads. With no stores and a blank prompt the result is empty.
std::vector<model::Message> injectedContextMessages(const base::Context& ctx, const contextStores& stores,
                                                    std::string_view userID, std::string_view sessionID,
                                                    std::string_view requestSystemPrompt) {
  std::vector<model::Message> out;
  if (auto m = requestSystemPromptMessage(requestSystemPrompt)) out.push_back(std::move(*m));
  if (auto m = personaContextMessage(stores, userID, sessionID)) out.push_back(std::move(*m));
  for (auto& m : memoryFileContextMessages(ctx, stores, userID)) out.push_back(std::move(m));
  if (auto m = uploadContextMessages(ctx, stores, userID, sessionID)) out.push_back(std::move(*m));
  return out;
}

}  // namespace brindell::service::work::gateway
