// User feedback from the web panel to the maker's team chat, a WeCom group
// robot: one Markdown message with the text, the version and a hardware
// summary, then, on a best-effort basis, the log tails as an uploaded file
// and a file message. Only the Markdown message decides success. The robot's
// key is part of its URL, so that URL never reaches a log line or an error.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "config/config.h"
#include "logger/logger.h"
#include "net/client/client.h"
#include "shell/bridge/services.h"
#include "utils/gpu/npu.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::service::feedback {

inline constexpr std::size_t kMaxFeedbackChars = 3000;
// The group robot refuses a Markdown text above this many UTF-8 bytes.
inline constexpr std::size_t kMaxMarkdownBytes = 4096;

struct ServiceOptions {};

// What the service reads of the machine; tests stand in for both.
struct FeedbackProbes {
  std::function<utils::gpu::HardwareReport()> hardware;  // null: no GPU and no NPU known
  std::function<std::uint64_t()> total_ram;              // bytes, 0 when unknown; null: the machine's
};

// The robot's send URL: "feedback.webhook_url" of the configuration (may be
// null), else the build value.
std::string FeedbackWebhookURL(const config::Config* cfg);

// "<" and ">" as their full-width forms, so a text cannot open a tag.
std::string sanitizeFeedbackText(std::string_view s);
// The label the message shows for a category; "其它" for empty and unknown.
std::string categoryLabel(std::string_view category);
// One "%s (%.1fGB)[ [驱动: %s]]" entry per adapter, joined by "; "; "无" without one.
std::string collectHardwareInfo(const utils::gpu::HardwareReport& report);
std::string buildFeedbackMarkdown(std::string_view content, std::string_view category_label, std::string_view version,
                                  std::string_view hardware, double memory_gb);
// text when it fits kMaxMarkdownBytes; else its longest whole-character
// prefix that, followed by "\n>…", does.
std::string truncateMarkdown(std::string text);
// The text after the first "key=" up to the next "&".
std::string extractWebhookKey(std::string_view webhook_url);

class FeedbackService {
 public:
  // Null log and client get the process logger and a client with a 20 s
  // time-out; config (its log section) may be null.
  FeedbackService(std::shared_ptr<logger::Logger> log, std::shared_ptr<net::Client> client,
                  std::shared_ptr<const config::Config> config, std::string webhook_url, FeedbackProbes probes = {});

  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);
  // The version build value.
  std::string AppVersion() const;
  // True iff a robot address is set, so that SubmitFeedback can reach anyone;
  // the panel offers Send only then.
  bool CanSubmitFeedback() const { return !webhookURL_.empty(); }
  // Sends one feedback; success means the robot accepted the Markdown message.
  base::Status SubmitFeedback(const base::Context& ctx, const std::string& content, const std::string& category);

 private:
  base::Status sendMarkdown(const base::Context& ctx, const std::string& markdown);
  void sendLogs(const base::Context& ctx);
  base::Result<std::string> logDir() const;
  base::Result<std::string> uploadMediaFile(const base::Context& ctx, const std::string& name,
                                            const std::string& text);
  base::Status sendFileMessage(const base::Context& ctx, const std::string& media_id);
  // err's text with the robot key masked, keeping its code.
  base::Error redact(const base::Error& err) const;
  std::shared_ptr<logger::Logger> log() const;

  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<net::Client> client_;
  std::shared_ptr<const config::Config> config_;
  std::string webhookURL_;
  FeedbackProbes probes_;
};

// The service as the web panel reaches it ("FeedbackService": AppVersion,
// CanSubmitFeedback, SubmitFeedback).
std::shared_ptr<shell::FrontendService> NewFeedbackPanelService(std::shared_ptr<FeedbackService> svc);

}  // namespace brindell::service::feedback
