// The ImageGenerator side of the ComfyUI kind: each operation renders a
// built-in workflow with the request's values and the model's options,
// submits it, polls the server's history until the run ends, and fetches
// the output images as base64.
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "base/crypto.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/http.h"
#include "net/http/multipart.h"
#include "runtime/comfyui/runtime.h"
#include "runtime/sd_cpp/image_input.h"

namespace brindell::runtime::comfyui {

namespace {

// One generator for ids and seeds, seeded once.
std::uint64_t RandomBelow(std::uint64_t bound) {
  // The generator changes its state with each draw, so concurrent requests must take turns. The
  // result runs from 0 to bound - 1, and bound must be at least 1: with 0 the subtraction wraps
  // round to the full 64-bit range.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(gen);
}

// The bound is the largest signed value, so the result always fits the signed type and is never
// negative.
std::int64_t RandomSeed() {
  return static_cast<std::int64_t>(RandomBelow(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// "<w>x<h>"; a side that does not read keeps its default, any other shape both.
std::pair<std::int64_t, std::int64_t> ReadSize(const std::string& size, std::int64_t def) {
  // With a default of 512, "640x768" gives 640 and 768, "abcx768" gives 512 and 768, while "640"
  // and "1x2x3" have the wrong number of parts and give 512 for both sides.
  std::vector<std::string> parts = base::Split(size, "x");
  if (size.empty() || parts.size() != 2) return {def, def};
  std::int64_t w = def, h = def;
  if (auto v = base::ParseInt<std::int64_t>(parts[0])) w = *v;
  if (auto v = base::ParseInt<std::int64_t>(parts[1])) h = *v;
  return {w, h};
}

// Fills in what the three operations share; width, height, seed and any image names are added by
// the caller. A step count, scale or batch size of zero or less means "not given" and takes the
// fallback, so 0 steps become 20. Without options the checkpoint name and the negative prompt are
// empty.
WorkflowValues CommonValues(const std::string& prompt, int steps, double cfg, int n,
                            const std::optional<ComfyUIModelOptions>& opts) {
  WorkflowValues v;
  v["prompt"] = prompt;
  v["negative_prompt"] = opts ? opts->DefaultNegativePrompt : std::string();
  // The braces fix the stored type as a 64-bit integer. GenerateImage reads this value back with
  // std::get for that very type, which throws on any other.
  v["steps"] = std::int64_t{steps > 0 ? steps : 20};
  v["cfg_scale"] = cfg > 0 ? cfg : 7.0;
  v["batch_size"] = std::int64_t{n > 0 ? n : 1};
  v["checkpoint_name"] = opts ? opts->CheckpointName : std::string();
  // An option that is present but empty counts as not set, so the fallback covers both cases.
  v["sampler_name"] = opts && !opts->SamplerName.empty() ? opts->SamplerName : std::string("euler");
  v["scheduler"] = opts && !opts->Scheduler.empty() ? opts->Scheduler : std::string("normal");
  return v;
}

sd_cpp::ImageInputRules InputRules(MediaCaller caller) {
  return sd_cpp::ImageInputRules{caller, TrustedPastedImageDirs(), {}};
}

// An upload name of its own for each request, so that overlapping requests
// never load each other's input: "<stem>_<random>.png".
std::string UploadName(std::string_view stem) {
  // Eight random bytes make 16 hex digits. The name has to be unique because uploadImage asks the
  // server to overwrite a file of the same name.
  return fmt::format("{}_{}.png", stem, base::HexEncode(base::RandomBytes(8)));
}

// The image as bytes: processInputImage, then base64.
base::Result<std::string> InputBytes(const std::string& input, MediaCaller caller, std::string_view what_process,
                                     std::string_view what_decode) {
  // This step returns base64 text while the upload needs raw bytes, hence the decoding after it.
  // The two labels only serve the error texts, which tell the input image from the mask.
  auto b64 = sd_cpp::processInputImage(input, InputRules(caller));
  if (!b64) return base::WrapErr(b64.error(), "failed to process {}: {}", what_process);
  auto bytes = base::Base64Decode(*b64);
  if (!bytes) return base::WrapErr(bytes.error(), "failed to decode {}: {}", what_decode);
  return bytes;
}

std::string JSONOf(const base::Json& v) { return base::EncodeJSON(v); }

}  // namespace

// Five groups of zero-padded hex digits with widths 8-4-4-4-12. Each bound keeps its group within
// its width: the second draw is at most 65534, which is fffe, and a draw of 255 prints as 00ff.
std::string generateClientID() {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", RandomBelow(1ull << 31), RandomBelow(65535),
                     RandomBelow(65535), RandomBelow(65535), RandomBelow((1ull << 48) - 1));
}

// An error means that a model was asked for by name but is not started. An empty optional is a
// success: no name was given and no options are held, so callers go on with their fallbacks. The
// options are copied under the lock and stay valid after it is released.
base::Result<std::optional<ComfyUIModelOptions>> ComfyUIRuntime::modelOptions(const std::string& model) {
  std::lock_guard lock(mu_);
  if (!model.empty()) {
    auto it = model_opts_.find(model);
    if (it == model_opts_.end()) return base::Err("ComfyUI model {} is not started", model);
    return std::optional<ComfyUIModelOptions>(it->second);
  }
  // Without a name the active model is preferred; if it is unset or has no options, the first
  // entry of the map stands in.
  if (auto it = model_opts_.find(active_model_); !active_model_.empty() && it != model_opts_.end()) {
    return std::optional<ComfyUIModelOptions>(it->second);
  }
  if (model_opts_.empty()) return std::optional<ComfyUIModelOptions>();
  return std::optional<ComfyUIModelOptions>(model_opts_.begin()->second);
}

// Takes the model name from the request and passes it to the overload that does the work;
// ImageToImage and EditImage have the same pair.
base::Result<std::vector<ImageResult>> ComfyUIRuntime::GenerateImage(const base::Context& ctx, int port,
                                                                     const ImageGenerationParams& params) {
  return GenerateImage(ctx, params.Model, port, params);
}

base::Result<std::vector<ImageResult>> ComfyUIRuntime::runWorkflow(const base::Context& ctx, int port,
                                                                   const std::string& graph) {
  // The id returned here ties the three steps together: it is the key under which the history is
  // polled and the outputs are found.
  auto id = submitPrompt(ctx, port, graph);
  if (!id) return base::WrapErr(id.error(), "failed to submit prompt: {}");
  if (auto st = waitForCompletion(ctx, port, *id); !st)
    return base::WrapErr(st.error(), "workflow execution failed: {}");
  // Must come after the wait, since it reads the history once and does not poll. It takes no
  // context, so a cancellation arriving after the run has completed no longer stops the fetching.
  return fetchOutputImages(port, *id);
}

base::Result<std::vector<ImageResult>> ComfyUIRuntime::ImageToImage(const base::Context& ctx, int port,
                                                                    const ImageToImageParams& params) {
  return ImageToImage(ctx, params.Model, port, params);
}

base::Result<std::vector<ImageResult>> ComfyUIRuntime::EditImage(const base::Context& ctx, int port,
                                                                 const ImageEditParams& params) {
  return EditImage(ctx, params.Model, port, params);
}

base::Result<std::vector<ImageResult>> ComfyUIRuntime::GenerateImage(const base::Context& ctx, const std::string& model,
                                                                     int port, const ImageGenerationParams& params) {
  // Template, options and rendering come before the first request to the server, so a bad setup
  // fails without queueing anything.
  auto tmpl = workflows_.GetTemplate("txt2img");
  if (!tmpl) return base::WrapErr(tmpl.error(), "failed to get txt2img workflow template: {}");
  auto [width, height] = ReadSize(params.Size, 512);
  auto opts = modelOptions(model);
  // Two layers are at work: this tests the Result, while the optional inside may still be empty
  // and is handled by CommonValues.
  if (!opts) return tl::unexpected(opts.error());
  WorkflowValues values = CommonValues(params.Prompt, params.Steps, params.CfgScale, params.N, *opts);
  values["width"] = width;
  values["height"] = height;
  // A given seed of 0 is used as it is. A negative one, such as -1, is replaced by a random seed
  // just like a missing one.
  values["seed"] = params.SeedSet && params.Seed >= 0 ? params.Seed : RandomSeed();
  auto graph = workflows_.RenderWorkflow(*tmpl, values);
  if (!graph) return base::WrapErr(graph.error(), "failed to render txt2img workflow: {}");
  // Logs the values after the fallbacks, so the random seed can be read here and sent again to
  // repeat a run.
  logr().Info("[ComfyUI] GenerateImage submitting workflow", {{"prompt", params.Prompt},
                                                              {"width", width},
                                                              {"height", height},
                                                              {"steps", std::get<std::int64_t>(values["steps"])},
                                                              {"seed", std::get<std::int64_t>(values["seed"])}});
  return runWorkflow(ctx, port, *graph);
}

// The input image is prepared and uploaded before the workflow is rendered, because the workflow
// refers to it by the name the server returns.
base::Result<std::vector<ImageResult>> ComfyUIRuntime::ImageToImage(const base::Context& ctx, const std::string& model,
                                                                    int port, const ImageToImageParams& params) {
  auto bytes = InputBytes(params.Image, params.Caller, "input image", "image base64");
  if (!bytes) return tl::unexpected(bytes.error());
  auto input = uploadImage(port, *bytes, UploadName("input_img2img"));
  if (!input) return base::WrapErr(input.error(), "failed to upload image: {}");
  auto tmpl = workflows_.GetTemplate("img2img");
  if (!tmpl) return base::WrapErr(tmpl.error(), "failed to get img2img workflow template: {}");
  auto [width, height] = ReadSize(params.Size, 512);
  auto opts = modelOptions(model);
  if (!opts) return tl::unexpected(opts.error());
  WorkflowValues values = CommonValues(params.Prompt, params.Steps, params.CfgScale, params.N, *opts);
  values["width"] = width;
  values["height"] = height;
  values["seed"] = RandomSeed();
  // The name from the server's reply, not the one made by UploadName.
  values["input_image"] = *input;
  // Zero or less means "not given": 0 becomes 0.75, while 0.4 stays.
  const double denoise = params.DenoisingStrength > 0 ? params.DenoisingStrength : 0.75;
  values["denoise"] = denoise;
  auto graph = workflows_.RenderWorkflow(*tmpl, values);
  if (!graph) return base::WrapErr(graph.error(), "failed to render img2img workflow: {}");
  logr().Info("[ComfyUI] ImageToImage submitting workflow",
              {{"prompt", params.Prompt}, {"input_image", *input}, {"denoise", denoise}});
  return runWorkflow(ctx, port, *graph);
}

// Follows ImageToImage, with an optional mask as a second upload and a default side of 1024 in
// place of 512.
base::Result<std::vector<ImageResult>> ComfyUIRuntime::EditImage(const base::Context& ctx, const std::string& model,
                                                                 int port, const ImageEditParams& params) {
  auto bytes = InputBytes(params.Image, params.Caller, "input image", "image base64");
  if (!bytes) return tl::unexpected(bytes.error());
  auto input = uploadImage(port, *bytes, UploadName("input_edit"));
  if (!input) return base::WrapErr(input.error(), "failed to upload input image: {}");
  // Stays empty without a mask. The value is still set below, so the template gets mask_image in
  // both cases.
  std::string mask_name;
  if (!params.Mask.empty()) {
    auto mask = InputBytes(params.Mask, params.Caller, "mask image", "mask base64");
    if (!mask) return tl::unexpected(mask.error());
    // The mask has a stem and a random part of its own, so it cannot replace the input image
    // uploaded just before.
    auto stored = uploadImage(port, *mask, UploadName("mask_edit"));
    if (!stored) return base::WrapErr(stored.error(), "failed to upload mask image: {}");
    mask_name = *stored;
  }
  auto tmpl = workflows_.GetTemplate("image_edit");
  if (!tmpl) return base::WrapErr(tmpl.error(), "failed to get image_edit workflow template: {}");
  auto [width, height] = ReadSize(params.Size, 1024);
  auto opts = modelOptions(model);
  if (!opts) return tl::unexpected(opts.error());
  WorkflowValues values = CommonValues(params.Prompt, params.Steps, params.CfgScale, params.N, *opts);
  values["width"] = width;
  values["height"] = height;
  values["seed"] = RandomSeed();
  values["input_image"] = *input;
  values["mask_image"] = mask_name;
  // The strength comes from the model's options, not from the request. Here only its presence is
  // tested, so a configured 0 is used, unlike in ImageToImage, where 0 falls back to 0.75.
  values["denoise"] = *opts && (*opts)->DenoisingStrength ? *(*opts)->DenoisingStrength : 0.75;
  auto graph = workflows_.RenderWorkflow(*tmpl, values);
  if (!graph) return base::WrapErr(graph.error(), "failed to render image_edit workflow: {}");
  logr().Info("[ComfyUI] EditImage submitting workflow",
              {{"prompt", params.Prompt}, {"input_image", *input}, {"mask_image", mask_name}});
  return runWorkflow(ctx, port, *graph);
}

// Success means that the server has accepted the workflow, not that it has run; the returned id is
// needed to follow it.
base::Result<std::string> ComfyUIRuntime::submitPrompt(const base::Context& ctx, int port, const std::string& graph) {
  // The rendered text is parsed so that it can be placed in the body as a JSON object and not as a
  // quoted string. A rendering that is no valid JSON fails here, before the server is contacted.
  auto parsed = base::ParseJSON(graph);
  if (!parsed) return base::WrapErr(parsed.error(), "invalid workflow JSON: {}");
  base::Json body = {{"prompt", std::move(*parsed)}, {"client_id", generateClientID()}};
  net::Client client(net::ClientOptions{.timeout = timings().submit_timeout});
  auto resp = client.Post(ctx, fmt::format("http://127.0.0.1:{}/prompt", port), "application/json", JSONOf(body));
  if (!resp) return base::WrapErr(resp.error(), "failed to submit prompt to ComfyUI: {}");
  // The server's own text goes into the error, as it may say what is wrong with the graph.
  if (resp->status != 200) return base::Err("ComfyUI /prompt returned status {}: {}", resp->status, resp->body);
  auto reply = base::ParseJSON(resp->body);
  // Valid JSON of another shape, such as a list, is turned into an error here so that it takes the
  // same way out as a parse failure.
  if (reply && !reply->is_object()) reply = base::Err("json: the reply is no object");
  if (!reply) return base::WrapErr(reply.error(), "failed to decode prompt response: {}");
  std::string id = base::GetString(*reply, "prompt_id").value_or("");
  // A missing id and an empty one are treated alike: without it there would be nothing to look up
  // in the history.
  if (id.empty()) return base::Err("ComfyUI returned empty prompt_id");
  logr().Info("[ComfyUI] Prompt submitted",
              {{"prompt_id", id}, {"number", base::GetInt(*reply, "number").value_or(0)}});
  return id;
}

// Ends in one of five ways: success, a run that finished with another status, cancellation, the
// time limit, or too many failed polls in a row. On cancellation and on the time limit the server
// is asked to stop the run, which it would otherwise carry on with.
base::Status ComfyUIRuntime::waitForCompletion(const base::Context& ctx, int port, const std::string& prompt_id) {
  // Read once, so the limits stay the same for the whole wait.
  const ComfyUITimings t = timings();
  const std::string url = fmt::format("http://127.0.0.1:{}/history/{}", port, net::PathEscape(prompt_id));
  const auto deadline = base::Context::Clock::now() + t.completion_limit;
  net::Client client(net::ClientOptions{.timeout = t.poll_timeout});
  // Counts failures in a row, not in total.
  int failed = 0;
  base::Error last_failure("no answer");
  while (true) {
    // True when the context ended during the pause. The pause comes first, so even a very short
    // run is noticed only after one interval.
    if (ctx.WaitFor(t.poll_interval)) {
      interruptPrompt(port, prompt_id);
      return base::WrapErr(ctx.Err().error(), "context cancelled while waiting for completion: {}");
    }
    // Checked between polls only, so a poll that has already begun may run past the limit by up to
    // its own timeout.
    if (base::Context::Clock::now() >= deadline) {
      interruptPrompt(port, prompt_id);
      return base::Err("ComfyUI workflow did not complete within {}", base::FormatDuration(t.completion_limit));
    }
    auto resp = client.Get(ctx, url);
    // Starts out as an error, so a request that failed and a reply that could not be read are both
    // counted further down.
    base::Result<base::Json> history = base::Err("no answer");
    if (!resp) {
      if (ctx.Done()) continue;  // the next turn reports the cancellation
      logr().Warn("[ComfyUI] Failed to poll history", {{"error", resp.error().message()}});
      last_failure = resp.error();
    } else {
      history = base::ParseJSON(resp->body);
      if (history && !history->is_object()) history = base::Err("json: the history is no object");
      if (!history) {
        logr().Warn("[ComfyUI] Failed to decode history", {{"error", history.error().message()}});
        last_failure = history.error();
      }
    }
    if (!history) {
      // A server that stops answering (it died, or hangs) must not hold the
      // request until the deadline.
      if (++failed >= t.max_failed_polls) {
        // Carries the latest failure as the reason. With a limit of 3, two failed polls followed
        // by a good one start the count again from 0.
        return base::WrapErr(last_failure, "ComfyUI stopped answering history polls: {}");
      }
      continue;
    }
    // Any readable history object resets the count, even one that does not mention this prompt
    // yet.
    failed = 0;
    auto entry = history->find(prompt_id);
    // No entry yet means the run has not finished, so this is a reason to wait and not a failure.
    // The object test also protects the call below, since value() throws on anything else.
    if (entry == history->end() || !entry->is_object()) continue;
    const base::Json status = entry->value("status", base::Json::object());
    // An entry without a readable "completed" flag is taken as not finished and polled again.
    if (!status.is_object() || !base::GetBool(status, "completed").value_or(false)) continue;
    std::string status_str = base::GetString(status, "status_str").value_or("");
    if (status_str == "success") {
      logr().Info("[ComfyUI] Workflow completed", {{"prompt_id", prompt_id}});
      return base::Ok();
    }
    // The run is over but did not succeed, so no interrupt is sent.
    return base::Err("ComfyUI workflow failed with status: {}", status_str);
  }
}

// Best effort: failures are only logged, because the caller is about to return the error that
// matters. The prompt id goes along in the body to name the run that is meant.
void ComfyUIRuntime::interruptPrompt(int port, const std::string& prompt_id) {
  const auto limit = timings().interrupt_timeout;
  // Built on a fresh context, since the caller's one may be cancelled already and would stop this
  // request too. The short limit keeps a hanging server from delaying the caller's return.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  net::Client client(net::ClientOptions{.timeout = limit});
  auto resp = client.Post(ctx, fmt::format("http://127.0.0.1:{}/interrupt", port), "application/json",
                          JSONOf(base::Json{{"prompt_id", prompt_id}}));
  if (!resp) {
    logr().Warn("[ComfyUI] Failed to interrupt prompt", {{"prompt_id", prompt_id}, {"error", resp.error().message()}});
  } else if (resp->status < 200 || resp->status > 299) {
    logr().Warn("[ComfyUI] Prompt interrupt returned unexpected status",
                {{"prompt_id", prompt_id}, {"status", resp->status}});
  }
  // Ends the timed context once the answer is in, without waiting for its limit.
  cancel();
}

// Reads the finished run's history entry and downloads each image it names. Succeeds with at least
// one image, so callers never get an empty list.
base::Result<std::vector<ImageResult>> ComfyUIRuntime::fetchOutputImages(int port, const std::string& prompt_id) {
  net::Client client(net::ClientOptions{.timeout = timings().fetch_timeout});
  auto resp =
      client.Get(base::Context(), fmt::format("http://127.0.0.1:{}/history/{}", port, net::PathEscape(prompt_id)));
  if (!resp) return base::WrapErr(resp.error(), "failed to fetch history: {}");
  auto history = base::ParseJSON(resp->body);
  if (history && !history->is_object()) history = base::Err("json: the history is no object");
  if (!history) return base::WrapErr(history.error(), "failed to decode history: {}");
  auto entry = history->find(prompt_id);
  if (entry == history->end()) return base::Err("prompt_id {} not found in history", prompt_id);
  // A missing "outputs" becomes an empty object and ends in the "no output images" error at the
  // bottom. An entry that is no object becomes null and fails the test on the next line.
  const base::Json outputs = entry->is_object() ? entry->value("outputs", base::Json::object()) : base::Json();
  if (!outputs.is_object()) return base::Err("failed to decode history entry: outputs is no object");

  std::vector<ImageResult> results;
  for (const auto& [node, output] : outputs.items()) {
    if (!output.is_object()) continue;
    auto images = output.find("images");
    // Nodes whose output holds no image list are passed over.
    if (images == output.end() || !images->is_array()) continue;
    for (const auto& image : *images) {
      // Missing fields become empty strings, so an odd entry still leads to a request, whose
      // failure is then logged and skipped.
      const std::string filename = image.is_object() ? base::GetString(image, "filename").value_or("") : "";
      const std::string subfolder = image.is_object() ? base::GetString(image, "subfolder").value_or("") : "";
      const std::string type = image.is_object() ? base::GetString(image, "type").value_or("") : "";
      // Escaped one by one, so that a space or an "&" in a file name cannot end its parameter
      // early.
      const std::string url =
          fmt::format("http://127.0.0.1:{}/view?filename={}&subfolder={}&type={}", port, net::QueryEscape(filename),
                      net::QueryEscape(subfolder), net::QueryEscape(type));
      net::ClientRequest req;
      req.url = url;
      auto got = client.Send(base::Context(), req);
      // A failure costs only this image; the loop goes on with the others.
      if (!got) {
        logr().Warn("[ComfyUI] Failed to download output image",
                    {{"filename", filename}, {"error", got.error().message()}});
        continue;
      }
      // Tested before the body is read, so that an error page is not taken for an image.
      if ((*got)->status != 200) {
        logr().Warn("[ComfyUI] Failed to download output image",
                    {{"filename", filename}, {"error", fmt::format("status {}", (*got)->status)}});
        continue;
      }
      auto body = (*got)->ReadAll();
      if (!body) {
        logr().Warn("[ComfyUI] Failed to read output image",
                    {{"filename", filename}, {"error", body.error().message()}});
        continue;
      }
      logr().Info("[ComfyUI] Fetched output image", {{"filename", filename}, {"size", body->size()}});
      results.push_back(ImageResult{"", base::Base64Encode(*body)});
    }
  }
  // Covers both a run without images and one whose images could not be fetched; the log tells them
  // apart.
  if (results.empty()) return base::Err("no output images found for prompt_id {}", prompt_id);
  return results;
}

// Sends the bytes as a multipart form and returns the name from the server's reply, which is the
// one a workflow has to use.
base::Result<std::string> ComfyUIRuntime::uploadImage(int port, const std::string& bytes,
                                                      const std::string& file_name) {
  net::MultipartWriter form;
  form.AddFile("image", file_name, "application/octet-stream", bytes);
  form.AddField("type", "input");
  // With overwriting on, two uploads under one name would replace each other, which is why callers
  // pass a name from UploadName.
  form.AddField("overwrite", "true");
  // Taken before the call, because C++ leaves open in which order arguments are evaluated, and
  // Finish is called among them.
  const std::string content_type = form.ContentType();
  net::Client client(net::ClientOptions{.timeout = timings().upload_timeout});
  auto resp =
      client.Post(base::Context(), fmt::format("http://127.0.0.1:{}/upload/image", port), content_type, form.Finish());
  if (!resp) return base::WrapErr(resp.error(), "failed to upload image to ComfyUI: {}");
  if (resp->status != 200) return base::Err("ComfyUI /upload/image returned status {}: {}", resp->status, resp->body);
  auto reply = base::ParseJSON(resp->body);
  if (reply && !reply->is_object()) reply = base::Err("json: the reply is no object");
  if (!reply) return base::WrapErr(reply.error(), "failed to decode upload response: {}");
  std::string name = base::GetString(*reply, "name").value_or("");
  logr().Info("[ComfyUI] Image uploaded", {{"name", name}, {"type", base::GetString(*reply, "type").value_or("")}});
  return name;
}

}  // namespace brindell::runtime::comfyui
