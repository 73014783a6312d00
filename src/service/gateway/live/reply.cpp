// The WeChat replies on a monitor's task: the payload of a message, the
// typing indicator, the model started when it does not run, the runner
// taken from the cache or built, the run's answer streamed back in
// segments, and the persona console told how it went. The pieces live in
// reply/; this file wires them to the bridge and the assistant chat.
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/live/wechat_runtime.h"
#include "service/gateway/assistant/assistant_chat_im.h"
#include "service/gateway/bridge/persona_bridge.h"
#include "service/gateway/ilink/client.h"
#include "service/gateway/state/state.h"
#include "service/gateway/wechat/instruction.h"
#include "service/persona/records.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace brindell::service::gateway {

namespace {

// The kind goes into the log lines of streamReply, such as "wechat persona reply generation
// started".
constexpr const char* kReplyKindPersona = "persona";
constexpr const char* kReplyKindFallback = "fallback";

}  // namespace

// Runs one message from sender check to settled outcome. Skipped means that no reply was due,
// Failed carries the reason, and the default result stands for a reply that ran through. The
// caller writes the outcome to its record, so each early return here also decides what is
// remembered of the message.
wechatHandled WechatRuntime::HandleMessage(const base::Context& ctx, wechatMessageClient& client,
                                           const wechatBindingRuntime& binding, const ilink::Message& message,
                                           const wechatReplyRecord& record) {
  if (handleOverride_) {
    handleOverride_(ctx, client, binding, message);
    return {};
  }
  const std::string from = base::TrimmedCopy(message.from_user_id);
  if (from.empty()) return {InboundOutcome::Skipped, "no sender"};
  // The owner test comes before the payload is extracted, because a rejected payload is answered
  // with a text and a stranger should get none.
  if (binding.TargetType == kTargetAssistantChat && !assistantChat_.SenderIsOwner(binding, message)) {
    return {InboundOutcome::Skipped, "not the owner of the assistant chat"};
  }
  auto payload = extractWechatInboundPayload(ctx, client, message);
  if (!payload) {
    // The error text of the extraction is itself the answer pushed to the sender, so it has to
    // read as a message to a person. A blank one is logged and nothing is pushed.
    const std::string text = payload.error().message();
    logger_->Warn("wechat inbound payload rejected", {{"error", text}, {"from_user_id", from}});
    if (!base::IsBlank(text)) {
      if (auto pushed = client.Push(ctx, from, text); !pushed) {
        logger_->Warn("wechat push failed", {{"error", pushed.error().message()}, {"from_user_id", from}});
        return {InboundOutcome::Failed, text + "; not sent: " + pushed.error().message()};
      }
    }
    return {InboundOutcome::Failed, text};
  }
  if (payload->Text.empty() && payload->Images.empty()) return {InboundOutcome::Skipped, "nothing to answer"};
  assistantChat_.MaybeSendBindingHelpFromMessage(ctx, &client, binding, message);

  // The clock starts before streamReply, so the elapsed time given to the metrics includes waiting
  // for the local API and starting the model, not just the generation.
  const auto start = std::chrono::steady_clock::now();
  const std::function<void()> stopTyping =
      startWechatTyping(ctx, client, typingTickets_, binding.RuntimeBindingID(), message, warner());
  replyOutcome outcome = streamReply(ctx, client, binding, message, *payload, record);
  const bool persona = binding.TargetType != kTargetAssistantChat;
  const std::string& agent = binding.Binding.AgentID;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!outcome.status) {
    const std::string err = outcome.status.error().message();
    // The console's status and metrics belong to a persona; an assistant chat binding skips them
    // here and on success.
    if (persona) {
      bridge_.ApplyStatus(ctx, agent, kAgentReplyFailed, "生成回复失败: " + err, err);
      bridge_.UpdateMetrics(ctx, agent, elapsed, false);
    }
    logger_->Warn("wechat reply generation failed",
                  {{"error", err}, {"from_user_id", from}, {"image_count", payload->Images.size()}});
    // A send that went unanswered may have reached the sender: a failure
    // text after it would contradict the answer they have.
    if (!outcome.sent && !ilink::IsSendUnsettled(outcome.status.error())) {
      if (auto st = sendWechatReplySegment(ctx, client, kWechatReplyFailedText, message); !st) {
        logger_->Warn("wechat failure reply push failed", {{"error", st.error().message()}, {"from_user_id", from}});
      }
    }
    // Typing stops after the failure text has been tried, so the indicator covers that send too.
    // Both ways out after startWechatTyping have to call this.
    stopTyping();
    return {InboundOutcome::Failed, err};
  }
  const std::string reply = base::TrimmedCopy(outcome.text);
  // A run that succeeds without any text leaves metrics and conversation untouched. A direct
  // reply, such as the one for a missing text model, arrives here as text and is counted and
  // recorded like a generated answer.
  if (!reply.empty() && persona) {
    bridge_.UpdateMetrics(ctx, agent, elapsed, true);
    bridge_.RecordConversation(ctx, agent, payload->ConversationText(), reply);
  }
  stopTyping();
  return {};
}

// Without a probe there is nothing to wait for. Otherwise the probe is asked every 50 ms until it
// says yes, the deadline passes or the context ends; the last case returns the error of the sleep,
// so a stop is not held up by the full wait.
base::Status WechatRuntime::waitForLocalAPI(const base::Context& ctx) const {
  if (!localAPIServing_ || localAPIServing_()) return base::Ok();
  logger_->Info("wechat reply waits for the local API to serve");
  const auto until = std::chrono::steady_clock::now() + localAPIWait_;
  while (!localAPIServing_()) {
    if (std::chrono::steady_clock::now() >= until) {
      return base::Err("the local API did not serve within {} s", localAPIWait_.count() / 1000);
    }
    if (auto st = base::SleepFor(ctx, std::chrono::milliseconds(50)); !st) return st;
  }
  return base::Ok();
}

// Prepares the reply, then sends it in segments. The result holds the text, whether something has
// reached the sender, and the status; HandleMessage needs the second to decide if a failure text
// may still follow.
WechatRuntime::replyOutcome WechatRuntime::streamReply(const base::Context& ctx, wechatMessageClient& client,
                                                       const wechatBindingRuntime& binding,
                                                       const ilink::Message& message,
                                                       const wechatInboundPayload& payload,
                                                       const wechatReplyRecord& record) {
  // Segments sent before a restart count as sent, even though this run has produced nothing yet.
  // Without that, a failure here would put an error text behind half an answer.
  if (auto st = waitForLocalAPI(ctx); !st) return {"", record.sentBefore > 0, std::move(st)};
  auto prepared = prepareReply(ctx, payload, binding, message);
  if (!prepared) return {"", record.sentBefore > 0, tl::unexpected(prepared.error())};
  // Counts on from the earlier run, so the record holds the total for the message: with sentBefore
  // 2, the first segment that goes out now is reported as 3. A failed send does not move the
  // count.
  int out = record.sentBefore;
  wechatPseudoStreamSender sender(
      [&](std::string_view text) {
        base::Status st = sendWechatReplySegment(ctx, client, text, message);
        if (st && record.onSent) record.onSent(++out);
        return st;
      },
      streamSleep_, record.sentBefore);
  // A direct reply takes the same sender as a streamed one, so its segments are counted and
  // recorded in the same way.
  if (!base::IsBlank(prepared->DirectReply)) {
    base::Status st = sender.Send(prepared->DirectReply);
    return {base::TrimmedCopy(prepared->DirectReply), sender.SentCount() > 0, std::move(st)};
  }
  if (!prepared->Events) return {"", false, base::Err("wechat reply has neither events nor a text")};

  const std::string& agent = binding.Binding.AgentID;
  logger_->Info("wechat " + prepared->Kind + " reply generation started",
                {{"agent_id", agent},
                 {"model", prepared->Model},
                 {"user_id", "wechat:" + base::TrimmedCopy(message.from_user_id)},
                 {"session_id", prepared->SessionID},
                 {"image_count", payload.Images.size()}});
  const wechatImageFetchOptions fetch = ImageFetch();
  const wechatWarnFunc warn = warner();
  // Text goes through the segment sender, while a generated image is sent on its own, outside that
  // sender's count.
  wechatStreamedReply streamed = streamWechatAssistantResponse(
      ctx, *prepared->Events, [&](std::string_view text) { return sender.Send(text); },
      [&](const std::string& url, const std::string&, const std::string&, const std::string&) {
        return sendWechatGeneratedImage(ctx, client, message, url, fetch, warn);
      },
      warn);
  // Nobody reads the rest of the run: dropping its stream ends it.
  prepared->Events.reset();
  logger_->Info("wechat " + prepared->Kind + " reply generation finished",
                {{"agent_id", agent},
                 {"model", prepared->Model},
                 {"reply_present", !base::IsBlank(streamed.Text)},
                 {"sent_count", sender.SentCount()},
                 {"error", streamed.Status ? std::string() : streamed.Status.error().message()}});
  // The text is handed back even when the status is an error; HandleMessage then uses the status
  // alone.
  return {std::move(streamed.Text), sender.SentCount() > 0, std::move(streamed.Status)};
}

// Tells two kinds of obstacle apart. One that the sender can be told about, no text model or no
// image support, is a DirectReply with a good status; one that stops the work is an error.
// Otherwise Events holds the started run.
base::Result<wechatPreparedReply> WechatRuntime::prepareReply(const base::Context& ctx,
                                                              const wechatInboundPayload& payload,
                                                              const wechatBindingRuntime& binding,
                                                              const ilink::Message& message) {
  if (binding.TargetType == kTargetAssistantChat) {
    return assistantChat_.PrepareReply(ctx, payload, binding, message);
  }
  const std::string& agent = binding.Binding.AgentID;
  auto text_model = bridge_.TextModel(ctx, agent);
  if (!text_model) return tl::unexpected(text_model.error());
  wechatPreparedReply out;
  std::string instruction;
  std::string image_model;
  // With a profile, an empty model name ends in a direct reply before the step that starts a
  // model, so nothing is started for it.
  if (const auto& profile = text_model->first) {
    out.Kind = kReplyKindPersona;
    if (text_model->second.empty()) {
      out.DirectReply = kWechatNoTextModelText;
      return out;
    }
    out.Model = text_model->second;
    instruction = buildPersonaInstruction(*profile);
    image_model = wechatImageModelForProfile(*profile);
  } else {
    // Only a service built without a persona console comes here.
    out.Kind = kReplyKindFallback;
    auto model = bridge_.ResolveChatModel(ctx);
    if (!model) return tl::unexpected(model.error());
    out.Model = *model;
    instruction = bridge_.InstructionForMessage(ctx, agent, binding.Credential, message);
    image_model = bridge_.ImageModelForAgent(ctx, agent);
  }
  // The model has to run before the runner is used. The image check comes after this step, so a
  // picture sent to a model without vision still starts that model.
  if (auto st = bridge_.EnsureChatModelRunning(ctx, out.Model); !st) return tl::unexpected(st.error());
  if (!payload.Images.empty() && !bridge_.ModelSupportsImages(ctx, out.Model)) {
    out.DirectReply = kWechatNoVisionText;
    return out;
  }
  auto runner = personaRunner(out.Model, bridge_.LocalOpenAIBaseURL(), instruction, image_model);
  if (!runner) return tl::unexpected(runner.error());
  // The pair goes to Run in this order, and the second part is also the session id shown in the
  // logs.
  auto keys = personaWechatSessionKeys(agent, message);
  if (!keys) return tl::unexpected(keys.error());
  auto events = (*runner)->Run(ctx, keys->first, keys->second, payload.UserMessage(), wechatRunOptions());
  if (!events) return tl::unexpected(events.error());
  out.Events = std::move(*events);
  out.SessionID = keys->second;
  return out;
}

// The cache key is made from the endpoint, the instruction and the image model, so an edited
// persona instruction asks for a different runner instead of reusing the old one. The image model
// is trimmed first, so stray blanks do not make a second key.
base::Result<std::shared_ptr<agent::runner::Runner>> WechatRuntime::personaRunner(const std::string& model,
                                                                                  const std::string& baseURL,
                                                                                  const std::string& instruction,
                                                                                  const std::string& imageModel) {
  const std::string image_model = base::TrimmedCopy(imageModel);
  const wechatRunnerEndpoint endpoint = bridge_.TextRunnerEndpoint(model, baseURL);
  return runners_.GetOrCreate(wechatRunnerKey(endpoint, instruction, image_model), bridge_.LocalOpenAIBaseURL(),
                              endpoint.BaseURL, [&] {
                                return newTextRunner(kWechatRunnerAppName, kWechatAgentName, instruction, image_model,
                                                     endpoint, runnerServices_);
                              });
}

wechatImageFetchOptions WechatRuntime::ImageFetch() const {
  wechatImageFetchOptions o;
  // The closing slash is part of the limit: a sibling path such as "/images/cache-old/" does not
  // match the prefix.
  o.allowed_prefix = bridge_.LocalOpenAIBaseURL() + "/images/cache/";
  return o;
}

// The function holds its own share of the logger and not this object, so it stays valid when kept
// longer than the runtime. A null logger makes it silent.
wechatWarnFunc WechatRuntime::warner() const {
  return [log = logger_](std::string_view msg, std::vector<logger::Attr> attrs) {
    if (log) log->Warn(msg, std::move(attrs));
  };
}

}  // namespace brindell::service::gateway
