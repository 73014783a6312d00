#include "service/feedback/feedback_service.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "config/build_values.h"
#include "config/paths.h"
#include "net/http/multipart.h"
#include "service/feedback/logs.h"
#include "shell/bridge/binding.h"
#include "utils/env/env.h"
#include "utils/gpu/hardware.h"

#include <chrono>
#include <ctime>
#include <filesystem>

namespace brindell::service::feedback {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kClientTimeout = 20s;
constexpr std::size_t kMaxAnswerBytes = 1u << 20;
constexpr const char* kFontOpen = "<font color=\"comment\">";
constexpr const char* kFontClose = "</font>";
constexpr const char* kMarkdownCut = "\n>…";

// The robot's answer to a message or an upload.
struct RobotAnswer {
  std::int64_t errcode = 0;
  std::string errmsg;
  std::string media_id;
};

base::Result<RobotAnswer> DecodeAnswer(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  try {
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return base::Err("answer is not a JSON object");
    RobotAnswer a;
    if (auto it = j.find("errcode"); it != j.end() && !it->is_null()) a.errcode = it->get<std::int64_t>();
    if (auto it = j.find("errmsg"); it != j.end() && !it->is_null()) a.errmsg = it->get<std::string>();
    if (auto it = j.find("media_id"); it != j.end() && !it->is_null()) a.media_id = it->get<std::string>();
    return a;
  } catch (const nlohmann::json::exception& e) {
    return base::Err("{}", e.what());
  }
}

net::ClientRequest JSONPost(const std::string& url, const base::OrderedJson& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = body.dump();
  return req;
}

// "scheme://host[:port]" of a URL; empty when it has no scheme.
std::string ServerAddress(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::size_t end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

std::string FeedbackWebhookURL(const config::Config* cfg) {
  if (cfg != nullptr && !base::IsBlank(cfg->Feedback.WebhookURL)) return base::TrimmedCopy(cfg->Feedback.WebhookURL);
  return config::GetBuildValues().FeedbackWebhookURL;
}

std::string sanitizeFeedbackText(std::string_view s) {
  return base::ReplaceAll(base::ReplaceAll(s, "<", "＜"), ">", "＞");
}

std::string categoryLabel(std::string_view category) {
  if (category == "download_failed") return "模型下载失败";
  if (category == "start_failed") return "模型启动失败";
  if (category == "usage_issue") return "模型不能正常使用";
  return "其它";
}

std::string collectHardwareInfo(const utils::gpu::HardwareReport& report) {
  std::vector<std::string> entries;
  for (const auto& gpu : report.GPU) {
    std::string e = fmt::format("{} ({:.1f}GB)", gpu.Name, gpu.VRAMGB);
    if (gpu.Driver.Installed && !gpu.Driver.Version.empty()) e += fmt::format(" [驱动: {}]", gpu.Driver.Version);
    entries.push_back(std::move(e));
  }
  return entries.empty() ? "无" : base::Join(entries, "; ");
}

std::string buildFeedbackMarkdown(std::string_view content, std::string_view category_label, std::string_view version,
                                  std::string_view hardware, double memory_gb) {
  auto font = [](std::string_view v) { return kFontOpen + std::string(v) + kFontClose; };
  std::string out = "Brindell 用户反馈\n";
  out += ">类型:" + font("用户反馈") + "\n";
  out += ">分类:" + font(sanitizeFeedbackText(category_label)) + "\n";
  out += ">版本:" + font(sanitizeFeedbackText(version)) + "\n";
  out += ">硬件信息:\n";
  out += ">  显卡: " + font(sanitizeFeedbackText(hardware)) + "\n";
  out += ">  内存: " + font(fmt::format("{:.1f}GB", memory_gb)) + "\n";
  out += ">内容:\n";
  for (const std::string& line : base::Split(content, "\n")) out += ">" + sanitizeFeedbackText(line) + "\n";
  return out;
}

std::string truncateMarkdown(std::string text) {
  if (text.size() <= kMaxMarkdownBytes) return text;
  const std::string_view cut = kMarkdownCut;
  std::string out(base::TruncateBytes(text, kMaxMarkdownBytes - cut.size()));
  out += cut;
  return out;
}

std::string extractWebhookKey(std::string_view webhook_url) {
  const std::size_t at = webhook_url.find("key=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = webhook_url.substr(at + 4);
  return std::string(rest.substr(0, rest.find('&')));
}

FeedbackService::FeedbackService(std::shared_ptr<logger::Logger> log, std::shared_ptr<net::Client> client,
                                 std::shared_ptr<const config::Config> config, std::string webhook_url,
                                 FeedbackProbes probes)
    : logger_(std::move(log)),
      client_(std::move(client)),
      config_(std::move(config)),
      webhookURL_(base::TrimmedCopy(webhook_url)),
      probes_(std::move(probes)) {
  if (!client_) {
    net::ClientOptions o;
    o.timeout = kClientTimeout;
    client_ = std::make_shared<net::Client>(o);
  }
  if (!probes_.hardware) probes_.hardware = [] { return utils::gpu::HardwareReport{}; };
  if (!probes_.total_ram) probes_.total_ram = [] { return utils::env::GetTotalRAM(); };
}

std::shared_ptr<logger::Logger> FeedbackService::log() const { return logger_ ? logger_ : logger::ProcessLogger(); }

base::Status FeedbackService::ServiceStartup(const base::Context&, const ServiceOptions&) { return base::Ok(); }

std::string FeedbackService::AppVersion() const { return config::GetBuildValues().Version; }

base::Error FeedbackService::redact(const base::Error& err) const {
  const std::string key = extractWebhookKey(webhookURL_);
  std::string message = err.message();
  if (!key.empty()) message = base::ReplaceAll(message, key, "***");
  if (!webhookURL_.empty() && key.empty()) message = base::ReplaceAll(message, webhookURL_, "***");
  return base::Error(std::move(message), err.code());
}

base::Status FeedbackService::SubmitFeedback(const base::Context& ctx, const std::string& content,
                                             const std::string& category) {
  if (ctx.Done()) return ctx.Err();
  const std::string text = base::TrimmedCopy(content);
  if (text.empty()) return base::Err("feedback content is empty");
  if (base::RuneCount(text) > kMaxFeedbackChars) {
    return base::Err("feedback is too long (max {} characters)", kMaxFeedbackChars);
  }
  const std::string hardware = collectHardwareInfo(probes_.hardware());
  const std::uint64_t ram = probes_.total_ram();
  const double memory_gb = ram == 0 ? 16.0 : static_cast<double>(ram) / static_cast<double>(1ull << 30);
  const std::string markdown =
      truncateMarkdown(buildFeedbackMarkdown(text, categoryLabel(category), AppVersion(), hardware, memory_gb));
  if (auto st = sendMarkdown(ctx, markdown); !st) return st;
  sendLogs(ctx);
  return base::Ok();
}

base::Status FeedbackService::sendMarkdown(const base::Context& ctx, const std::string& markdown) {
  if (webhookURL_.empty()) return base::Err("build request: feedback webhook URL is not set");
  base::OrderedJson body = {{"msgtype", "markdown"}, {"markdown", {{"content", markdown}}}};
  auto resp = client_->Do(ctx, JSONPost(webhookURL_, body), kMaxAnswerBytes);
  if (!resp) return base::Err(base::Wrap(redact(resp.error()), "send feedback: {}"));
  if (resp->status < 200 || resp->status > 299) {
    return base::Err("webhook HTTP {} {}", resp->status, net::StatusText(resp->status));
  }
  auto answer = DecodeAnswer(resp->body);
  if (!answer) return base::WrapErr(answer.error(), "decode webhook response: {}");
  if (answer->errcode != 0) return base::Err("weixin API: {} ({})", answer->errmsg, answer->errcode);
  return base::Ok();
}

base::Result<std::string> FeedbackService::logDir() const {
  if (config_) return config::ResolveLogDir(config_->Log);
  auto home = config::UserHomeDir();
  if (!home) return base::WrapErr(home.error(), "get user home dir: {}");
  return (fs::path(*home) / ".brindell" / "log").string();
}

void FeedbackService::sendLogs(const base::Context& ctx) {
  auto dir = logDir();
  if (!dir) {
    log()->Warn("收集日志失败", {{"error", dir.error().message()}});
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string text = collectLogText(*dir);
  auto media = uploadMediaFile(ctx, feedbackLogFileName(local), text);
  if (!media) {
    log()->Warn("上传日志文件失败", {{"error", redact(media.error()).message()}});
    return;
  }
  if (auto st = sendFileMessage(ctx, *media); !st) {
    log()->Warn("发送文件消息失败", {{"error", redact(st.error()).message()}});
  }
}

base::Result<std::string> FeedbackService::uploadMediaFile(const base::Context& ctx, const std::string& name,
                                                           const std::string& text) {
  const std::string key = extractWebhookKey(webhookURL_);
  const std::string server = ServerAddress(webhookURL_);
  if (key.empty() || server.empty()) return base::Err("invalid webhook URL");
  net::MultipartWriter form;
  form.AddFile("media", name, "application/octet-stream", text);
  net::ClientRequest req;
  req.method = "POST";
  req.url = server + fmt::format("/cgi-bin/webhook/upload_media?key={}&type=file", key);
  req.header.Set("Content-Type", form.ContentType());
  req.body = form.Finish();
  auto resp = client_->Do(ctx, req, kMaxAnswerBytes);
  if (!resp) return base::WrapErr(resp.error(), "send request: {}");
  auto answer = DecodeAnswer(resp->body);
  if (!answer) return base::WrapErr(answer.error(), "decode response: {}");
  if (answer->errcode != 0) return base::Err("upload failed: {} ({})", answer->errmsg, answer->errcode);
  return answer->media_id;
}

base::Status FeedbackService::sendFileMessage(const base::Context& ctx, const std::string& media_id) {
  base::OrderedJson body = {{"msgtype", "file"}, {"file", {{"media_id", media_id}}}};
  auto resp = client_->Do(ctx, JSONPost(webhookURL_, body), kMaxAnswerBytes);
  if (!resp) return base::WrapErr(resp.error(), "send request: {}");
  auto answer = DecodeAnswer(resp->body);
  if (!answer) return base::WrapErr(answer.error(), "decode response: {}");
  if (answer->errcode != 0) return base::Err("send file message failed: {} ({})", answer->errmsg, answer->errcode);
  return base::Ok();
}

std::shared_ptr<shell::FrontendService> NewFeedbackPanelService(std::shared_ptr<FeedbackService> svc) {
  auto fs = std::make_shared<shell::HookedService>(
      "FeedbackService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  fs->AddMethod("AppVersion", [svc](const base::Context&, const nlohmann::json&) -> base::Result<nlohmann::json> {
    return nlohmann::json(svc->AppVersion());
  });
  fs->AddMethod("CanSubmitFeedback", [svc](const base::Context&, const nlohmann::json&) -> base::Result<nlohmann::json> {
    return nlohmann::json(svc->CanSubmitFeedback());
  });
  shell::Bind(*fs, "SubmitFeedback", svc, &FeedbackService::SubmitFeedback);
  return fs;
}

}  // namespace brindell::service::feedback
