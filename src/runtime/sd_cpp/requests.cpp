// The image requests of SDCppRuntime against a running stable-diffusion.cpp
// server: text-to-image with progress and interruption, image-to-image, and
// edits, whose answer may come as JSON, as a multipart body, as an address
// or as the raw image.
#include "base/crypto.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/multipart.h"
#include "runtime/sd_cpp/runtime.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brindell::runtime::sd_cpp {

namespace {

constexpr std::string_view kNoImage = "backend returned no image";

// The address is fixed to the loopback interface, so only the port tells one running server from
// another. The path must bring its own leading slash, since none is put in between.
std::string URL(int port, std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port, path); }

// "<w>x<h>" with each piece read as it stands; a piece that does not read keeps its default.
std::pair<int, int> SplitSize(std::string_view size, int def) {
  // Both sides start at def, so a size that reads only in part keeps def for the other side:
  // "abcx640" with def 512 gives 512 by 640. No range is checked here, so "0x0" gives 0 and 0.
  int w = def, h = def;
  if (size.empty()) return {w, h};
  std::vector<std::string> parts = base::Split(size, "x");
  // Only a lower-case "x" separates. "768" gives one piece and "1024x768x2" gives three, and in
  // both cases neither number is used.
  if (parts.size() != 2) return {w, h};
  if (auto v = base::ParseInt<int>(parts[0])) w = *v;
  if (auto v = base::ParseInt<int>(parts[1])) h = *v;
  return {w, h};
}

// The result is an array even when nothing is left in it, and the callers test it for empty to
// leave the "lora" key out of the request.
base::OrderedJson Loras(const std::vector<ImageLoraParam>& loras) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const ImageLoraParam& l : loras) {
    // A path of nothing but spaces counts as no entry and is dropped rather than sent as an empty
    // path.
    std::string path(base::TrimSpace(l.Path));
    if (path.empty()) continue;
    // MultiplierSet decides, not the value: an explicit 0 is sent as 0, and only a multiplier that
    // was not given becomes 0.8. Backslashes turn into slashes, so "loras\style.safetensors" goes
    // out as "loras/style.safetensors".
    list.push_back(base::OrderedJson{{"path", base::ReplaceAll(path, "\\", "/")},
                                     {"multiplier", l.MultiplierSet ? l.Multiplier : 0.8},
                                     {"is_high_noise", false}});
  }
  return list;
}

// True when the caller's context has ended, whatever error the client made of it, and also when
// the error itself carries a cancel or deadline code while ctx is still live. GenerateImage uses
// it to decide whether the server must be told to stop.
bool Canceled(const base::Context& ctx, const base::Error& err) {
  return ctx.Done() || base::Is(err, base::kCanceledCode) || base::Is(err, base::kDeadlineExceededCode);
}

// The "images" of a server answer, in order.
base::Result<std::vector<ImageResult>> DecodeImages(const std::string& body) {
  // Unreadable JSON, a top level that is no object, an "images" that is no list and an element
  // that is no string are all errors, and a single bad element fails the whole answer.
  auto j = base::ParseJSON(body);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return base::Err("json: cannot unmarshal {} into the response", j->type_name());
  std::vector<ImageResult> out;
  auto it = j->find("images");
  // A missing or null "images" is a success with no images, so callers can get an empty list
  // without an error.
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return base::Err("json: \"images\" is no list");
  for (const auto& img : *it) {
    if (!img.is_string()) return base::Err("json: an image is no text");
    // The first member is the address and the second the base64 text. The text is passed on as the
    // server sent it, without being decoded here.
    out.push_back(ImageResult{"", img.get<std::string>()});
  }
  return out;
}

// Lets the multipart reader pull from a body that is already in memory. It keeps only a view, so
// the string behind it must outlive the reader.
class StringBody : public net::BodyReader {
 public:
  explicit StringBody(std::string_view data) : data_(data) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // pos_ never passes the end, so the subtraction cannot wrap. Ten bytes read with n = 8 come as
    // 8, then 2, then 0, and the 0 marks the end.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The images of an edit answer in JSON: an element's "b64_json", else its
// "url"; elements with neither are skipped. nullopt when text is no such answer.
std::optional<std::vector<ImageResult>> EditAnswerImages(std::string_view text, const logger::Logger& log) {
  // Both callers treat nullopt and an empty list alike and go on to their next way of reading the
  // bytes; only a non-empty list settles the matter.
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto data = j->find("data");
  if (data == j->end() || !data->is_array()) return std::nullopt;
  std::vector<ImageResult> out;
  if (data->empty()) return out;
  log.Info("[EditImage] Parsed as JSON", {{"data_count", data->size()}});
  int index = 0;
  for (const auto& el : *data) {
    // An element that is no object counts as one with neither key, so it is skipped instead of
    // failing the answer.
    std::string b64 = el.is_object() ? base::GetString(el, "b64_json").value_or("") : "";
    std::string url = el.is_object() ? base::GetString(el, "url").value_or("") : "";
    // The base64 text wins when an element has both keys; the address is looked at only when that
    // text is empty.
    if (!b64.empty()) {
      // The decoded bytes serve only the log. The result below carries the original text whichever
      // way the decode went.
      if (auto bytes = base::Base64Decode(b64)) {
        log.Info("[EditImage] b64_json decoded OK", {{"index", index},
                                                      {"b64_len", b64.size()},
                                                      {"decoded_bytes", bytes->size()},
                                                      {"sniff_ext", SniffImageKind(*bytes)}});
      } else {
        log.Warn("[EditImage] b64_json decode failed, trying as raw image",
                 {{"index", index}, {"error", bytes.error().message()}, {"b64_len", b64.size()}});
      }
      out.push_back(ImageResult{"", std::move(b64)});
    } else if (!url.empty()) {
      log.Info("[EditImage] Got URL result", {{"index", index}, {"url", url}});
      out.push_back(ImageResult{std::move(url), ""});
    }
    // Skipped elements are counted too, so the logged index is the position in "data" and not in
    // the result.
    ++index;
  }
  if (out.empty()) log.Warn("[EditImage] JSON parsed but no valid image data found");
  return out;
}

// Collects images from every part that can be read. A part may hold a JSON answer with several
// images or be one image itself, so the result can be longer or shorter than the list of parts.
std::vector<ImageResult> MultipartImages(const std::string& body, const std::string& boundary,
                                         const logger::Logger& log) {
  std::vector<ImageResult> out;
  StringBody reader(body);
  net::MultipartReader parts(reader, boundary);
  // The increment sits in the loop header so that each continue below still advances it, and the
  // logged index stays the part's position in the body.
  for (int index = 0;; ++index) {
    auto part = parts.NextPart();
    if (!part) {
      // A broken body ends the loop but keeps the images gathered so far. If there are none,
      // EditImage falls back to reading the whole body in other ways.
      log.Warn("[EditImage] multipart read error", {{"error", part.error().message()}});
      break;
    }
    // A null part is the regular end of the body, as opposed to the error above.
    if (*part == nullptr) break;
    auto content = net::ReadAll(**part);
    // A part whose content cannot be read is passed over, and the next one is tried.
    if (!content) continue;
    // The content may be binary, so the preview is cut to 100 bytes and made valid UTF-8 before it
    // is logged as text.
    log.Info("[EditImage] multipart part",
             {{"index", index},
              {"size", content->size()},
              {"content_type", (*part)->content_type},
              {"first_bytes", base::ToValidUTF8(base::TruncateBytes(*content, 100))}});
    // An empty part carries no image; it must not become an empty result.
    if (content->empty()) continue;
    // The first byte is a cheap test that spares binary parts a JSON parse. A part that passes it
    // but yields no images falls through and is kept as a raw image.
    if (content->front() == '{' || content->front() == '[') {
      if (auto images = EditAnswerImages(*content, log); images && !images->empty()) {
        out.insert(out.end(), images->begin(), images->end());
        continue;
      }
    }
    log.Info("[EditImage] multipart part as raw image", {{"index", index}, {"sniff_ext", SniffImageKind(*content)}});
    // Raw bytes are encoded so that they come back in the same form as images that arrived as
    // base64 inside JSON.
    out.push_back(ImageResult{"", base::Base64Encode(*content)});
  }
  return out;
}

// A multipart/form-data body built part by part.
class FormBody {
 public:
  // Sixteen random bytes give a boundary of 32 hex digits. Nothing checks that it is absent from
  // the data; its length and randomness make a clash practically impossible.
  FormBody() : boundary_(base::HexEncode(base::RandomBytes(16))) {}
  // The name and filename go between the quotes unescaped, so they must hold no quote or line
  // break. The callers here pass literals and numbered names. The data follows as raw bytes, not
  // as base64.
  void File(std::string_view name, std::string_view filename, std::string_view data) {
    body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n",
                         boundary_, name, filename);
    body_.append(data);
    body_ += "\r\n";
  }
  // The value is appended as it stands after the blank line that ends the part's headers.
  void Field(std::string_view name, std::string_view value) {
    body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_, name);
    body_.append(value);
    body_ += "\r\n";
  }
  // Adds the closing boundary and moves the body out, so it must be called once and after the last
  // File or Field.
  std::string Finish() {
    body_ += "--" + boundary_ + "--\r\n";
    return std::move(body_);
  }
  // The header must name the same boundary as the body. Finish leaves boundary_ alone, so this may
  // be called before or after it.
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace

// The server's text is appended whole, as in "backend returned status 500: boom".
base::Error BackendStatusError(int status, std::string_view body) {
  return base::Error(fmt::format("backend returned status {}: {}", status, body));
}

// Optional settings are left out of the object when they are not given, instead of being sent as
// zero or empty text. The prompts go out untrimmed, while the sampler and scheduler names are
// trimmed first.
base::OrderedJson buildSDTxt2ImgRequest(const ImageGenerationParams& p) {
  // A size that does not read falls back to 512 without an error, unlike in ImageToImage, which
  // refuses it.
  auto [w, h] = SplitSize(p.Size, 512);
  base::OrderedJson j;
  j["prompt"] = p.Prompt;
  j["width"] = w;
  j["height"] = h;
  // GenerateImage applies the same rule of 9 steps to its progress events, so the two must change
  // together or the reported total will differ from what the server runs.
  j["steps"] = p.Steps < 1 ? 9 : p.Steps;
  // The scale needs both the flag and a positive value. The seed below needs only its flag,
  // because -1 and 0 are values that must get through.
  if (p.CfgScaleSet && p.CfgScale > 0) j["cfg_scale"] = p.CfgScale;
  if (p.SeedSet) j["seed"] = p.Seed;
  if (std::string s(base::TrimSpace(p.SamplingMethod)); !s.empty()) j["sampling_method"] = s;
  if (std::string s(base::TrimSpace(p.Scheduler)); !s.empty()) j["scheduler"] = s;
  if (!p.NegativePrompt.empty()) j["negative_prompt"] = p.NegativePrompt;
  if (base::OrderedJson l = Loras(p.Loras); !l.empty()) j["lora"] = std::move(l);
  return j;
}

// Asks the server to drop the running generation and stops the model's server if that is not
// acknowledged. It returns nothing, since its callers already have an error of their own to
// report.
void SDCppRuntime::interruptGeneration(int port, const std::string& model_name) {
  const auto limit = timings().interrupt_timeout;
  // A fresh context is used because the caller's is normally finished by now, and a request made
  // with it would fail at once. The time limit keeps a hanging server from holding up the caller.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  net::Client client(net::ClientOptions{.connect_timeout = limit, .timeout = limit});
  net::ClientRequest req;
  req.method = "POST";
  req.url = URL(port, "/sdapi/v1/interrupt");
  auto r = client.Do(ctx, req, 1 << 20);
  // Any 2xx status counts as acknowledged and leaves the server running. A failed request and any
  // other status both go on to the stop below.
  if (r && r->status >= 200 && r->status <= 299) return;
  logr().Warn("[SDCppRuntime] interrupt not acknowledged, stopping sd-server",
              {{"model", model_name},
               {"port", port},
               {"error", r ? fmt::format("status {}", r->status) : r.error().message()}});
  // Without a model there is nothing of ours to stop (and an empty name would stop them all).
  if (!model_name.empty()) (void)StopModel(base::Context(), model_name);
}

// Runs one generation between BeginGeneration and EndGeneration of the progress hub, with a start
// event first and an error or completion event after it. When the caller has given up, the server
// is interrupted too, so that it does not go on working for nobody.
base::Result<std::vector<ImageResult>> SDCppRuntime::GenerateImage(const base::Context& ctx, int port,
                                                                   const ImageGenerationParams& params) {
  const base::OrderedJson body = buildSDTxt2ImgRequest(params);
  const std::string model = modelNameForPort(port);
  const std::string request_id(base::TrimSpace(params.RequestID));
  const int steps = params.Steps < 1 ? 9 : params.Steps;
  progress_->BeginGeneration(model, request_id, steps);
  // Ends the generation on every way out, including the early error returns. It holds references
  // to model and request_id, which are declared earlier and so outlive it.
  struct End {
    ImageProgressHub& hub;
    const std::string& model;
    const std::string& id;
    ~End() { hub.EndGeneration(model, id); }
  } end{*progress_, model, request_id};

  // The same event object is filled in again at the end, so the completion event carries the same
  // model and request id as this one.
  ImageGenerationProgressEvent ev;
  ev.ModelName = model;
  ev.RequestID = request_id;
  ev.Phase = std::string(kPhaseGenerationStart);
  ev.Total = steps;
  ev.Message = "generation started";
  progress_->EmitProgress(ev);

  const std::string url = URL(port, "/sdapi/v1/txt2img");
  const base::OrderedJson empty_list = base::OrderedJson::array();
  const base::OrderedJson& lora = body.contains("lora") ? body["lora"] : empty_list;
  logr().Info("[SDCppRuntime] Sending txt2img request",
              {{"url", url},
               {"request_id", request_id},
               {"steps", body["steps"].get<int>()},
               {"cfg_scale_set", params.CfgScaleSet},
               {"cfg_scale", params.CfgScale},
               {"seed_set", params.SeedSet},
               {"seed", params.Seed},
               {"sampling_method", body.value("sampling_method", "")},
               {"scheduler", body.value("scheduler", "")},
               {"negative_prompt_set", !base::TrimSpace(params.NegativePrompt).empty()},
               {"lora_count", lora.size()},
               {"has_lora", !lora.empty()}});

  net::Client client(net::ClientOptions{.timeout = timings().txt2img_timeout});
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = base::EncodeJSON(body);
  auto resp = client.Do(ctx, req);
  if (!resp) {
    // The interrupt goes out before the error event. A plain connection failure skips it, as there
    // is no sign that the caller wanted to stop.
    if (Canceled(ctx, resp.error())) interruptGeneration(port, model);
    progress_->EmitGenerationError(model, request_id, steps, &resp.error());
    return base::WrapErr(resp.error(), "failed to connect to backend: {}");
  }
  // Only 200 is taken as an answer; other 2xx codes are errors as well, with the body as their
  // text.
  if (resp->status != 200) {
    base::Error err = BackendStatusError(resp->status, resp->body);
    progress_->EmitGenerationError(model, request_id, steps, &err);
    return base::Err(err);
  }
  auto images = DecodeImages(resp->body);
  if (!images) {
    // This error comes from reading the answer and says nothing about cancelling, so only ctx is
    // asked.
    if (ctx.Done()) interruptGeneration(port, model);
    progress_->EmitGenerationError(model, request_id, steps, &images.error());
    return base::WrapErr(images.error(), "failed to decode backend response: {}");
  }
  // The caller may have given up while the answer was arriving. The decoded images are then
  // dropped and the context's own error is returned.
  if (ctx.Done()) {
    interruptGeneration(port, model);
    return tl::unexpected(ctx.Err().error());
  }
  // Closes the generation before the completion event is sent. The guard calls EndGeneration again
  // on return, so the hub has to accept a second call for the same request.
  progress_->EndGeneration(model, request_id);
  ev.Phase = std::string(kPhaseGenerationComplete);
  ev.Progress = 100;
  ev.Current = steps;
  ev.Total = steps;
  ev.Message = "generation complete";
  progress_->EmitProgress(ev);
  return images;
}

// Reports through its return value alone, without progress events. The input image and the size
// must both be good before anything is sent; extra images are optional and may drop out.
base::Result<std::vector<ImageResult>> SDCppRuntime::ImageToImage(const base::Context& ctx, int port,
                                                                  const ImageToImageParams& params) {
  const ImageInputRules rules = imageInputRules(params.Caller);
  auto image = processInputImage(params.Image, rules);
  if (!image) return base::WrapErr(image.error(), "failed to process input image: {}");

  int w = 0, h = 0;
  std::string size(base::TrimSpace(params.Size));
  // Without a size the output takes the dimensions of the input image, so a 640 by 480 picture
  // asks for 640 by 480.
  if (size.empty()) {
    auto dims = imageBase64Dimensions(*image);
    if (!dims) return tl::unexpected(dims.error());
    w = dims->width;
    h = dims->height;
  } else {
    std::vector<std::string> parts = base::Split(size, "x");
    std::optional<int> pw, ph;
    if (parts.size() == 2) {
      // Each piece is trimmed, so " 768 x 512 " reads as 768 and 512, which SplitSize would not
      // accept.
      pw = base::ParseInt<int>(base::TrimSpace(parts[0]));
      ph = base::ParseInt<int>(base::TrimSpace(parts[1]));
    }
    // A size that was given but does not read is refused rather than replaced by a default. That
    // covers "768X512", zero and negative sides.
    if (!pw || !ph || *pw <= 0 || *ph <= 0) return base::Err("invalid image size {}", base::Quote(size));
    w = *pw;
    h = *ph;
  }

  base::OrderedJson body;
  body["prompt"] = params.Prompt;
  // Taken now because the next line moves the text out of image.
  const std::size_t init_bytes = image->size();
  body["init_images"] = base::OrderedJson::array({std::move(*image)});
  if (!params.Mask.empty()) body["mask"] = params.Mask;
  // Zero and negative strengths both become 0.75, so a strength of 0 cannot be requested.
  body["denoising_strength"] = params.DenoisingStrength > 0 ? params.DenoisingStrength : 0.75;
  body["width"] = w;
  body["height"] = h;
  body["steps"] = params.Steps < 1 ? 9 : params.Steps;
  if (params.CfgScale > 0) body["cfg_scale"] = params.CfgScale;
  // This endpoint is given the sampler under "sampler_name", while the text-to-image request uses
  // "sampling_method".
  if (std::string s(base::TrimSpace(params.SamplingMethod)); !s.empty()) body["sampler_name"] = s;
  if (base::OrderedJson l = Loras(params.Loras); !l.empty()) body["lora"] = std::move(l);
  if (params.N > 0) body["batch_size"] = params.N;
  base::OrderedJson extras = base::OrderedJson::array();
  // An extra image that cannot be processed is left out and the request goes on, whereas a bad
  // main image has already ended the call.
  for (const std::string& e : params.ExtraImages) {
    if (auto b64 = processInputImage(e, rules)) extras.push_back(std::move(*b64));
  }
  // Counted before the list is moved into the body, for the log below.
  const std::size_t extra_count = extras.size();
  if (!extras.empty()) body["extra_images"] = std::move(extras);

  const std::string url = URL(port, "/sdapi/v1/img2img");
  std::string encoded = base::EncodeJSON(body);
  // The images are the bulk of the body and may be private: only their sizes go to the log.
  logr().Info("[ImageToImage] Sending request to sd-server", {{"url", url},
                                                             {"body_bytes", encoded.size()},
                                                             {"init_image_bytes", init_bytes},
                                                             {"extra_images", extra_count},
                                                             {"has_mask", !params.Mask.empty()},
                                                             {"width", w},
                                                             {"height", h},
                                                             {"steps", body["steps"].get<int>()}});
  net::Client client(net::ClientOptions{.timeout = timings().img2img_timeout});
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(encoded);
  auto resp = client.Do(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "failed to connect to backend: {}");
  if (resp->status != 200) return base::Err(BackendStatusError(resp->status, resp->body));
  auto images = DecodeImages(resp->body);
  if (!images) return base::WrapErr(images.error(), "failed to decode backend response: {}");
  return images;
}

// Sends the images as a form of raw files and then tries the answer as JSON, as multipart, as an
// address and as raw bytes, in that order, until one of them gives a result.
base::Result<std::vector<ImageResult>> SDCppRuntime::EditImage(const base::Context& ctx, int port,
                                                               const ImageEditParams& params) {
  const logger::Logger& log = logr();
  const ImageInputRules rules = imageInputRules(params.Caller);
  auto image = processInputImage(params.Image, rules);
  if (!image) return base::WrapErr(image.error(), "failed to process input image: {}");
  auto [w, h] = SplitSize(params.Size, 1024);
  // processInputImage yields base64 text, but the form carries files as plain bytes, so each image
  // is decoded before it is added.
  auto bytes = base::Base64Decode(*image);
  if (!bytes) return base::WrapErr(bytes.error(), "failed to decode image base64: {}");
  log.Info("[EditImage] Input image prepared", {{"image_bytes", bytes->size()},
                                                {"sniff_ext", SniffImageKind(*bytes)},
                                                {"prompt_chars", base::RuneCount(params.Prompt)},
                                                {"size", params.Size},
                                                {"extra_images", params.ExtraImages.size()},
                                                {"has_mask", !params.Mask.empty()}});
  FormBody form;
  form.File("image[]", "input.png", *bytes);
  // The filename uses the position in ExtraImages, so skipped images leave gaps: if the first of
  // two fails, only "extra_1.png" is sent.
  for (std::size_t i = 0; i < params.ExtraImages.size(); ++i) {
    auto b64 = processInputImage(params.ExtraImages[i], rules);
    if (!b64) continue;
    auto extra = base::Base64Decode(*b64);
    if (extra) form.File("image[]", fmt::format("extra_{}.png", i), *extra);
  }
  // A mask that cannot be processed or decoded is left out of the form, and the edit is still
  // sent.
  if (!params.Mask.empty()) {
    if (auto b64 = processInputImage(params.Mask, rules)) {
      if (auto mask = base::Base64Decode(*b64)) form.File("mask", "mask.png", *mask);
    }
  }
  form.Field("prompt", params.Prompt);
  if (params.N > 0) form.Field("n", std::to_string(params.N));
  form.Field("size", fmt::format("{}x{}", w, h));
  form.Field("response_format", "b64_json");
  form.Field("steps", std::to_string(params.Steps < 1 ? 9 : params.Steps));
  // One decimal is kept, so 3.14 is sent as "3.1". Zero and negative scales become 2.5.
  form.Field("cfg_scale", fmt::format("{:.1f}", params.CfgScale > 0 ? params.CfgScale : 2.5));
  if (!params.SamplingMethod.empty()) form.Field("sampling_method", params.SamplingMethod);

  const std::string url = URL(port, "/v1/images/edits");
  log.Info("[EditImage] Sending request to sd-server", {{"url", url}});
  net::Client client(net::ClientOptions{.timeout = timings().edit_timeout});
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", form.ContentType());
  req.body = form.Finish();
  // Send hands back the response before its body is read, so the status and headers are logged
  // even if reading the body then fails.
  auto resp = client.Send(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "failed to connect to backend: {}");
  const std::string content_type = (*resp)->header.Get("Content-Type");
  log.Info("[EditImage] sd-server response", {{"status", (*resp)->status},
                                              {"content_type", content_type},
                                              {"content_length", (*resp)->header.Get("Content-Length")}});
  auto answer = (*resp)->ReadAll();
  // The status is checked before the read error, so a failed request whose body cannot be read is
  // still reported by its status, with empty text.
  if ((*resp)->status != 200) {
    return base::Err(BackendStatusError((*resp)->status, answer ? *answer : std::string()));
  }
  if (!answer) return base::WrapErr(answer.error(), "failed to read response body: {}");
  log.Info("[EditImage] Response body size", {{"bytes", answer->size()}});

  std::vector<ImageResult> out;
  // JSON is tried first whatever the Content-Type says; the header matters only for multipart,
  // where it supplies the boundary.
  if (auto images = EditAnswerImages(*answer, log); images && !images->empty()) {
    out = std::move(*images);
  } else if (auto mt = net::ParseMediaType(content_type); mt && base::HasPrefix(mt->type, "multipart/")) {
    log.Info("[EditImage] Parsing as multipart", {{"mediaType", mt->type}});
    auto boundary = mt->params.find("boundary");
    // Without a boundary the parts cannot be told apart, so out stays empty and the fallbacks
    // below get the body.
    if (boundary != mt->params.end()) out = MultipartImages(*answer, boundary->second, log);
  }
  if (out.empty()) {
    // Trimming lets an address followed by a line break be recognised and returned clean.
    std::string_view trimmed = base::TrimSpace(*answer);
    if (base::HasPrefix(trimmed, "http://") || base::HasPrefix(trimmed, "https://")) {
      log.Info("[EditImage] Response is a URL");
      out.push_back(ImageResult{std::string(trimmed), ""});
    } else if (!answer->empty()) {
      log.Info("[EditImage] Fallback: treating response as raw binary image",
               {{"size", answer->size()}, {"sniff_ext", SniffImageKind(*answer)}});
      // The untrimmed body is encoded, since bytes that look like white space may belong to the
      // image.
      out.push_back(ImageResult{"", base::Base64Encode(*answer)});
    }
  }
  // Reached only with an empty body, because any other body has produced a result by now.
  // GenerateImage and ImageToImage differ here: they return an empty list as a success.
  if (out.empty()) return base::Err("{}", kNoImage);
  return out;
}

}  // namespace brindell::runtime::sd_cpp
