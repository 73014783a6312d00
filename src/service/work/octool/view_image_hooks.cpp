// The tool-result hook and the request hook of view_image.
#include "service/work/octool/view_image_hooks.h"

#include "agent/agent/invocation.h"
#include "base/text/text.h"
#include "service/work/octool/view_image.h"
#include "utils/image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::work::octool {

namespace {

namespace am = agent::model;

bool IsImagePart(const am::ContentPart& p) { return p.type == am::kPartImage && p.image.has_value(); }

bool IsMarkerPart(const am::ContentPart& p) {
  return p.type == am::kPartText && p.text && (*p.text == kViewImageLoadedText || *p.text == kViewImageReusedText);
}

template <class Pred>
bool AnyPart(const am::Message& m, Pred pred) {
  for (const auto& p : m.content_parts) {
    if (pred(p)) return true;
  }
  return false;
}

// The cached copy a host reference names, its links followed, which must lie
// inside the store's root (resolved too): a link a command drops into the
// upload folder cannot lead the hook to a file outside it.
base::Result<std::string> resolveCachedViewImagePath(std::string_view ref, const uploads::Store* store) {
  if (store == nullptr || base::IsBlank(store->Root())) return base::Err("view_image cache reference is invalid");
  auto inside = uploads::ResolveHostRefWithin(ref, store->Root());
  if (!inside) return base::Err("view_image cache reference is invalid");
  return *inside;
}

// The cached copy at path (resolved, inside root): commands may write in the
// upload folder, so a name checked there may be a link by now. The copy is
// opened without following a last link, and what was opened must be a
// regular file that still lies inside root.
base::Result<std::pair<std::string, std::string>> readCachedViewImage(const std::string& path, const std::string& root) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::WrapErr(base::ErrnoError("open " + path, errno), "open view_image cache: {}");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err("view_image cache is invalid");
  }
  std::error_code ec;
  const std::string real_root = std::filesystem::canonical(root, ec).string();
  const std::string real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (ec || real_root.empty() || !base::HasPrefix(real, real_root + "/")) {
    ::close(fd);
    return base::Err("view_image cache reference is invalid");
  }
  const std::int64_t hint = st.st_size;
  auto read = readAtMost(fd, kViewImageMaxBytes, hint);
  ::close(fd);
  if (!read) return base::WrapErr(base::ErrnoError("read " + path, read.error()), "read view_image cache: {}");
  std::string data = std::move(*read);
  if (data.empty() || static_cast<std::int64_t>(data.size()) > kViewImageMaxBytes) {
    return base::Err("view_image cache is empty or oversized");
  }
  auto info = utils::image::ReadInfo(data);
  if (!info || !viewImageAcceptedFormat(info->format)) {
    return base::Err("view_image cache is invalid");
  }
  return std::pair{std::move(data), info->format};
}

// The text of the user's request the image answers: walking back from
// before the target, the first user message with text.
std::optional<std::string> previousUserQuestion(const std::vector<am::Message>& messages, std::size_t target) {
  for (std::size_t i = target; i-- > 0;) {
    const am::Message& m = messages[i];
    if (m.role != am::kRoleUser) continue;
    if (std::string t = base::TrimmedCopy(m.content); !t.empty()) return t;
    for (const auto& p : m.content_parts) {
      if (p.type != am::kPartText || !p.text) continue;
      if (std::string t = base::TrimmedCopy(*p.text); !t.empty()) return t;
    }
  }
  return std::nullopt;
}

std::string Instruction(const std::optional<std::string>& question) {
  constexpr std::string_view kTail =
      "Do not call tools to open or inspect this image again, and do not claim that you cannot see it.";
  if (!question) {
    return "The image below has been decoded and attached as visual input. Inspect its actual pixels and answer the "
           "user's pending request now. " +
           std::string(kTail);
  }
  return "The image below has been decoded and attached as visual input. Inspect its actual pixels and answer this "
         "exact user request now:\n" +
         *question + "\n" + std::string(kTail);
}

// Takes the view_image call the target answers out of its assistant message,
// so the model sees no call without its result.
void neutralizeViewImageToolCall(std::vector<am::Message>& messages, std::size_t target, const std::string& tool_id) {
  for (std::size_t i = target; i-- > 0;) {
    am::Message& m = messages[i];
    if (m.role != am::kRoleAssistant) continue;
    auto matches = [&](const am::ToolCall& c) {
      return tool_id.empty() ? c.function.name == kViewImageToolName : c.id == tool_id;
    };
    const auto before = m.tool_calls.size();
    std::erase_if(m.tool_calls, matches);
    if (m.tool_calls.size() == before) continue;
    if (m.tool_calls.empty() && base::IsBlank(m.content)) m.content = std::string(kViewImageCallReplacedText);
    return;
  }
}

}  // namespace

agent::agent::ToolCallbacks RegisterViewImageToolResultMessages(agent::agent::ToolCallbacks callbacks) {
  agent::agent::ToolResultMessagesFunc previous = std::move(callbacks.tool_result_messages);
  callbacks.tool_result_messages =
      [previous](const base::Context& ctx,
                 const agent::agent::ToolResult& r) -> base::Result<std::optional<std::vector<am::Message>>> {
    // A failed call keeps the usual tool message with its error text.
    if (r.call.function.name != kViewImageToolName || r.error) {
      if (previous) return previous(ctx, r);
      return std::nullopt;
    }
    auto result = viewImageResult::FromJSON(r.result);
    if (!result || base::IsBlank(result->HostRef)) return base::Err("view_image returned no cached image reference");
    std::string text;
    try {
      text = result->ToJSON().dump();
    } catch (const base::Json::exception& e) {
      return base::Err("marshal view_image result: {}", e.what());
    }
    am::Message m;
    m.role = std::string(am::kRoleTool);
    m.tool_id = r.call.id;
    m.tool_name = std::string(kViewImageToolName);
    m.content = std::move(text);
    m.content_parts = {
        am::ContentPart::Text(std::string(result->Reused ? kViewImageReusedText : kViewImageLoadedText)),
        am::ContentPart::OfImage({.url = result->HostRef, .detail = result->Detail, .format = result->Format}),
    };
    return std::vector<am::Message>{std::move(m)};
  };
  return callbacks;
}

base::Status hydrateViewImageRequest(am::Request& req, const uploads::Store* store) {
  struct Hydrated {
    std::size_t message, part;
    am::Image image;
  };
  // Gathered first, so that a failure leaves the request as it came.
  std::vector<Hydrated> changes;
  for (std::size_t i = 0; i < req.messages.size(); ++i) {
    const auto& parts = req.messages[i].content_parts;
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (parts[j].type != am::kPartImage || !parts[j].image) continue;
      const std::string url = base::TrimmedCopy(parts[j].image->url);
      if (!base::HasPrefix(url, uploads::kHostRefPrefix)) continue;
      auto path = resolveCachedViewImagePath(url, store);
      if (!path) return tl::unexpected(path.error());
      auto cached = readCachedViewImage(*path, store->Root());
      if (!cached) return tl::unexpected(cached.error());
      am::Image image = *parts[j].image;
      image.url.clear();
      image.data = std::move(cached->first);
      if (base::IsBlank(image.format)) image.format = cached->second;
      changes.push_back({i, j, std::move(image)});
    }
  }
  // The request's messages are its own copies; the history it was built
  // from does not change.
  for (auto& c : changes) req.messages[c.message].content_parts[c.part].image = std::move(c.image);
  return base::Ok();
}

void prepareViewImageModelRequest(am::Request& req, bool active) {
  auto& messages = req.messages;
  std::optional<std::size_t> target;
  if (active) {
    for (std::size_t i = messages.size(); i-- > 0 && !target;) {
      if (AnyPart(messages[i], IsImagePart)) target = i;
    }
    for (std::size_t i = messages.size(); i-- > 0 && !target;) {
      if (AnyPart(messages[i], IsMarkerPart)) target = i;
    }
  } else {
    // A later run: only an image message that no answer has followed yet.
    for (std::size_t i = messages.size(); i-- > 0;) {
      if (AnyPart(messages[i], IsMarkerPart)) {
        target = i;
        break;
      }
      if (messages[i].role == am::kRoleAssistant) break;
    }
  }
  if (!target) {
    if (active) req.tools.clear();
    return;
  }

  const std::size_t t = *target;
  const am::ContentPart instruction = am::ContentPart::Text(Instruction(previousUserQuestion(messages, t)));
  if (messages[t].role == am::kRoleUser) {
    auto& parts = messages[t].content_parts;
    auto first_text =
        std::find_if(parts.begin(), parts.end(), [](const am::ContentPart& p) { return p.type == am::kPartText; });
    if (first_text != parts.end()) {
      *first_text = instruction;
    } else {
      parts.insert(parts.begin(), instruction);
    }
  } else {
    const std::string tool_id = messages[t].tool_id;
    neutralizeViewImageToolCall(messages, t, tool_id);
    am::Message user;
    user.role = std::string(am::kRoleUser);
    user.content_parts.push_back(instruction);
    for (const auto& p : messages[t].content_parts) {
      if (IsImagePart(p)) user.content_parts.push_back(p);
    }
    messages[t] = std::move(user);
  }
  req.tools.clear();
}

agent::agent::ModelCallbacks RegisterViewImageRequestHydration(agent::agent::ModelCallbacks callbacks,
                                                               std::shared_ptr<const uploads::Store> uploads) {
  agent::agent::BeforeModelCallback hook = [uploads](const base::Context& ctx, am::Request& req) -> base::Status {
    if (auto st = hydrateViewImageRequest(req, uploads.get()); !st) return st;
    bool active = false;
    if (auto inv = agent::agent::InvocationFromContext(ctx)) {
      if (auto held = inv->GetState(std::string(kViewImageActiveKey))) {
        if (const bool* b = std::any_cast<bool>(&*held)) active = *b;
      }
    }
    prepareViewImageModelRequest(req, active);
    return base::Ok();
  };
  callbacks.before_model.insert(callbacks.before_model.begin(), std::move(hook));
  return callbacks;
}

}  // namespace brindell::service::work::octool
