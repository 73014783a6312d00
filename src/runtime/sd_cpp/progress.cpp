/*
 * Turns the console output of an image server into progress events and hands them to a callback. A
 * writer cuts its input into lines, parses a count or bar from a line, asks the hub which request
 * owns the model's console and emits an event for it. The hub completes and throttles the event on
 * the caller's thread and queues it; one delivery thread then runs the callback. Separate mutexes
 * guard the throttle and request state and the queue, and neither is taken while the other is
 * held. Sampling events pass only between BeginGeneration and EndGeneration of their request.
 */
#include "runtime/sd_cpp/progress.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <algorithm>

namespace brindell::runtime::sd_cpp {

namespace {

constexpr std::string_view kLoadingMessage = "loading model tensors";

// Plain comparisons keep this independent of the locale and well defined for the non-ASCII bytes
// of a drawn bar, which are negative where char is signed.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The white space of the server's patterns: blank, tab, newline, form feed, carriage return.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns i itself when there is nothing to skip; callers compare the result with i to tell an
// empty run from a real one.
std::size_t SkipSpaces(std::string_view s, std::size_t i) {
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  return i;
}

// Stops at the end of s at the latest, so the result is always a valid start for substr, which
// then gives an empty view.
std::size_t SkipDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// These phases skip the throttle, the check for an active request and the queue limit in
// EmitProgress, so the end of a request is reported even when the queue is full.
bool IsTerminal(std::string_view phase) {
  return phase == kPhaseModelReady || phase == kPhaseGenerationComplete || phase == kPhaseGenerationError;
}

// "<digits>[.<digits>]" at i followed by suffix: the number's text, else empty.
std::string_view NumberBefore(std::string_view s, std::size_t i, std::string_view suffix) {
  std::size_t end = SkipDigits(s, i);
  if (end == i) return {};
  // A dot belongs to the number only when a digit follows it: "2.50s" reads as 2.50, while "12.s"
  // has no number in front of its "s".
  if (end + 1 < s.size() && s[end] == '.' && IsDigit(s[end + 1])) {
    std::size_t frac = SkipDigits(s, end + 1);
    if (s.substr(frac, suffix.size()) == suffix) return s.substr(i, frac - i);
  }
  if (s.substr(end, suffix.size()) == suffix) return s.substr(i, end - i);
  return {};
}

// The number of the first "<digits>[.<digits>]<suffix>" in s.
std::optional<double> FirstNumberBefore(std::string_view s, std::string_view suffix) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Starts only at the first digit of a run. After a failed match the scan goes on behind the
    // dot, so "1.5.3s/it" fails at the 1 and then gives 5.3 from the 5.
    if (!IsDigit(s[i])) continue;
    // A later start inside the same run of digits meets the same text after it.
    if (i > 0 && IsDigit(s[i - 1])) continue;
    std::string_view num = NumberBefore(s, i, suffix);
    if (!num.empty()) return base::ParseFloat(num);
  }
  return std::nullopt;
}

// The number of the first "<word><spaces, at least one><digits>[.<digits>]s".
std::optional<double> NumberAfterWord(std::string_view s, std::string_view word) {
  // An occurrence of the word without a number behind it does not end the search; the next one is
  // tried from one character further on.
  for (std::size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    std::size_t i = at + word.size();
    std::size_t j = SkipSpaces(s, i);
    // At least one space must stand between the word and the number, so "taking12s" does not
    // match.
    if (j == i) continue;
    std::string_view num = NumberBefore(s, j, "s");
    if (!num.empty()) return base::ParseFloat(num);
  }
  return std::nullopt;
}

// "<digits> \s* / \s* <digits>" starting at i: the end of the match and the two number texts.
bool PairAt(std::string_view s, std::size_t i, std::string_view* a, std::string_view* b) {
  // The outputs are written only on a full match, so a caller may use them only after true. The
  // digits may still be too large for an int, which the callers find out when they parse them.
  std::size_t end_a = SkipDigits(s, i);
  if (end_a == i) return false;
  std::size_t j = SkipSpaces(s, end_a);
  if (j >= s.size() || s[j] != '/') return false;
  std::size_t k = SkipSpaces(s, j + 1);
  std::size_t end_b = SkipDigits(s, k);
  if (end_b == k) return false;
  *a = s.substr(i, end_a - i);
  *b = s.substr(k, end_b - k);
  return true;
}

}  // namespace

// ---- hub ----

ImageProgressHub::ImageProgressHub(runtime::Name runtime, std::function<std::string()> name_for_unnamed,
                                   std::chrono::milliseconds throttle_interval,
                                   std::shared_ptr<const base::Clock> clock)
    : runtime_(std::move(runtime)),
      name_for_unnamed_(std::move(name_for_unnamed)),
      interval_(throttle_interval),
      clock_(std::move(clock)) {
  // Started in the body, when every member is already constructed, because deliverLoop uses the
  // mutexes, the queue and the callback at once.
  deliverer_ = std::jthread([this](std::stop_token stop) { deliverLoop(stop); });
}

ImageProgressHub::~ImageProgressHub() {
  // The join must come before the members are destroyed. A stop request does not discard events:
  // deliverLoop goes on until the queue is empty, so the destructor lasts as long as the callbacks
  // still to run.
  deliverer_.request_stop();
  queue_cv_.notify_all();
  if (deliverer_.joinable()) deliverer_.join();
}

void ImageProgressHub::SetCallback(ImageGenerationProgressCallback callback) {
  // The delivery thread reads callback_ when it delivers, not when the event was queued, so events
  // already waiting go to the new callback.
  std::lock_guard lock(progress_mu_);
  callback_ = std::move(callback);
}

void ImageProgressHub::BeginGeneration(const std::string& model, const std::string& request_id, int steps) {
  // A fresh record is built instead of changing the old one, because callers of
  // CurrentActiveGeneration may still hold the old one without a lock.
  auto gen = std::make_shared<ActiveGeneration>(ActiveGeneration{model, request_id, steps < 1 ? 9 : steps});
  std::lock_guard lock(progress_mu_);
  auto& list = active_[model];
  // Beginning the same id again replaces its record in place, so the request keeps its turn for
  // the console and is not listed twice.
  auto same = std::find_if(list.begin(), list.end(), [&](const auto& g) { return g->RequestID == request_id; });
  if (same != list.end()) {
    *same = std::move(gen);
  } else {
    list.push_back(std::move(gen));
  }
}

void ImageProgressHub::EndGeneration(const std::string& model, const std::string& request_id) {
  std::lock_guard lock(progress_mu_);
  auto it = active_.find(model);
  // An unknown model or request returns here or below, before any throttle entry is touched.
  if (it == active_.end()) return;
  auto& list = it->second;
  auto same = std::find_if(list.begin(), list.end(), [&](const auto& g) { return g->RequestID == request_id; });
  if (same == list.end()) return;
  list.erase(same);
  // Removes the model's empty entry, after which list no longer refers to anything and must not be
  // used.
  if (list.empty()) active_.erase(it);
  // Another request with the same id on the same model keeps the keys it shares.
  std::string prefix = model;
  prefix += '\0';
  prefix += request_id;
  // The closing NUL keeps ids apart that begin alike: without it, ending "r1" would also drop the
  // keys of "r10".
  prefix += '\0';
  // The map is ordered, so the keys with this prefix lie side by side, and the walk can stop at
  // the first key without it.
  for (auto t = throttle_.lower_bound(prefix); t != throttle_.end() && base::HasPrefix(t->first, prefix);) {
    t = throttle_.erase(t);
  }
}

std::shared_ptr<const ActiveGeneration> ImageProgressHub::CurrentActiveGeneration(std::string_view model) const {
  std::lock_guard lock(progress_mu_);
  auto it = active_.find(model);
  if (it == active_.end() || it->second.empty()) return nullptr;
  // The oldest request is at the front, since BeginGeneration appends. The returned pointer keeps
  // the record alive even if the request ends meanwhile.
  return it->second.front();
}

// The caller holds progress_mu_. A key's first event passes, a changed percent passes at once, and
// a repeat passes only when the interval is over: with 300 ms, a repeat after 299 ms is dropped
// and one after 300 ms passes.
bool ImageProgressHub::shouldEmitLocked(std::string_view key, int progress, base::Clock::TimePoint now) {
  auto it = throttle_.find(key);
  if (it == throttle_.end()) {
    throttle_.emplace(std::string(key), ThrottleState{progress, now});
    return true;
  }
  if (it->second.progress == progress && now - it->second.at < interval_) return false;
  // Only an event that passes renews the time. If dropped ones did too, a steady stream of repeats
  // would never get through again.
  it->second = ThrottleState{progress, now};
  return true;
}

bool ImageProgressHub::EmitProgress(const ImageGenerationProgressEvent& event) {
  std::string unnamed;
  // Called before any lock is taken, so the function may use locks of its own or call back into
  // the hub.
  if (event.ModelName.empty() && name_for_unnamed_) unnamed = name_for_unnamed_();
  const std::string& model = event.ModelName.empty() ? unnamed : event.ModelName;
  // Clamped before the throttle sees it, so 120 and 100 count as the same percent.
  const int progress = std::clamp(event.Progress, 0, 100);
  {
    std::lock_guard lock(progress_mu_);
    if (!IsTerminal(event.Phase)) {
      if (event.Phase == kPhaseSampling) {
        // A line read just before its request ended must not bring its keys back.
        auto it = active_.find(model);
        // Any active request with this id will do, not just the one at the front of the list.
        bool active = it != active_.end() &&
                      std::any_of(it->second.begin(), it->second.end(),
                                  [&](const auto& g) { return g->RequestID == event.RequestID; });
        if (!active) return false;
      }
      // Model, request and phase make up the key, with NULs between them, in the same order as the
      // prefix that EndGeneration builds. The two must change together. The buffer is a member, so
      // its storage is reused.
      key_buf_.assign(model);
      key_buf_ += '\0';
      key_buf_ += event.RequestID;
      key_buf_ += '\0';
      key_buf_ += event.Phase;
      if (!shouldEmitLocked(key_buf_, progress, clock_->Now())) return false;
    }
    // The throttle has been updated by now, so true still means "passed" without a callback; the
    // sd.cpp writer relies on that for its log.
    if (!callback_) return true;
  }
  {
    std::lock_guard lock(queue_mu_);
    // A full queue drops the event but still returns true, since the result speaks only for the
    // throttle.
    if (!IsTerminal(event.Phase) && queue_.size() >= kMaxQueued) return true;
    queue_.push_back(event);
    // The queued copy is completed, not the caller's event. Runtime is overwritten whatever the
    // caller had set.
    ImageGenerationProgressEvent& queued = queue_.back();
    if (queued.ModelName.empty()) queued.ModelName = model;
    queued.Runtime = runtime_;
    queued.Progress = progress;
  }
  queue_cv_.notify_one();
  return true;
}

void ImageProgressHub::EmitGenerationError(const std::string& model, const std::string& request_id, int steps,
                                           const base::Error* err) {
  ImageGenerationProgressEvent ev;
  ev.ModelName = model;
  ev.RequestID = request_id;
  ev.Phase = std::string(kPhaseGenerationError);
  ev.Total = steps;
  ev.Message = err ? err->message() : "generation failed";
  EmitProgress(ev);
}

void ImageProgressHub::deliverLoop(std::stop_token stop) {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    // Returns when there is an event or a stop is requested. After a stop it no longer blocks, so
    // the loop drains what is left and leaves on the empty queue.
    queue_cv_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    ImageGenerationProgressEvent ev = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released. Otherwise Flush could see an empty queue and report it
    // drained while the last callback is still running.
    busy_ = true;
    lock.unlock();
    ImageGenerationProgressCallback cb;
    {
      std::lock_guard plock(progress_mu_);
      cb = callback_;
    }
    // Runs without any lock of the hub held, so the callback may emit events or replace itself.
    if (cb) cb(ev);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) flushed_cv_.notify_all();
  }
}

bool ImageProgressHub::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_mu_);
  // Events queued during the wait must drain as well. Called from inside the callback this cannot
  // succeed, because busy_ stays true until the callback returns; it gives false after the limit.
  return flushed_cv_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

std::size_t ImageProgressHub::ThrottleEntries() const {
  std::lock_guard lock(progress_mu_);
  return throttle_.size();
}

// ---- parsers ----

std::string_view normalizeSDCppProgressLine(std::string_view line, std::string* scratch) {
  // The usual line has no escape and is returned as a view of the input, with no copy made.
  if (line.find('\x1b') == std::string_view::npos) return base::TrimSpace(line);
  scratch->clear();
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && (IsDigit(line[j]) || line[j] == ';' || line[j] == '?')) ++j;
      // Only a sequence that ends in a letter is dropped. A cut-off one such as ESC "[3" at the
      // end of the line, or an ESC without "[", is kept as text.
      if (j < line.size() && ((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) {
        i = j + 1;
        continue;
      }
    }
    scratch->push_back(line[i]);
    ++i;
  }
  return base::TrimSpace(*scratch);
}

std::optional<ProgressPair> parseSDCppProgressPair(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!IsDigit(line[i]) || (i > 0 && IsDigit(line[i - 1]))) continue;
    std::string_view a, b;
    if (!PairAt(line, i, &a, &b)) continue;
    // Only the first match counts, whether or not its numbers read.
    auto cur = base::ParseInt<int>(a);
    auto total = base::ParseInt<int>(b);
    // A first match that is too large for an int or has total 0 gives no result for the whole
    // line, so "0/0 3/9" yields nothing. Callers may divide by the total.
    if (!cur || !total || *total <= 0) return std::nullopt;
    return ProgressPair{*cur, *total};
  }
  return std::nullopt;
}

std::optional<double> parseSDCppSecondsPerIteration(std::string_view line) { return FirstNumberBefore(line, "s/it"); }

std::optional<TimingMetric> parseSDCppTimingMetric(std::string_view lower) {
  TimingMetric m;
  if (base::Contains(lower, "sampling completed")) {
    m.metric = "sampling_completed";
  } else if (base::Contains(lower, "decode_first_stage completed")) {
    m.metric = "decode_first_stage_completed";
  } else if (base::Contains(lower, "generate_image completed")) {
    m.metric = "generate_image_completed";
  } else {
    return std::nullopt;
  }
  // "taking" has precedence; "completed in" is tried only when no number with an "s" follows the
  // first word.
  std::optional<double> secs = NumberAfterWord(lower, "taking");
  if (!secs) secs = NumberAfterWord(lower, "completed in");
  if (!secs) return std::nullopt;
  m.seconds = *secs;
  return m;
}

bool isLikelySDCppSamplingProgress(std::string_view lower, int total, int steps) {
  // Checked first, because such a line can carry a total equal to the steps, as "generating image
  // 9/9" does for 9 steps.
  if (base::Contains(lower, "generating image")) return false;
  if (steps <= 0) steps = 9;
  // A total of 1 proves too little by itself, so "1/1" needs one of the words tested below.
  if (total == steps && total > 1) return true;
  // With a word that names sampling, the total may differ from the steps up to twice their number:
  // for 9 steps, 18 is accepted and 19 is not.
  if (base::Contains(lower, "step") || base::Contains(lower, "sampling")) return total <= steps * 2;
  return false;
}

std::optional<TqdmProgress> parseZImageTqdmProgress(std::string_view line) {
  line = base::TrimSpace(line);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!IsDigit(line[i]) || (i > 0 && IsDigit(line[i - 1]))) continue;
    std::size_t end = SkipDigits(line, i);
    if (line.substr(end, 2) != "%|") continue;
    // The shortest stretch up to a '|' after which the count follows.
    for (std::size_t bar = line.find('|', end + 2); bar != std::string_view::npos; bar = line.find('|', bar + 1)) {
      std::size_t k = SkipSpaces(line, bar + 1);
      std::string_view a, b;
      if (!PairAt(line, k, &a, &b)) continue;
      auto pct = base::ParseInt<int>(line.substr(i, end - i));
      auto cur = base::ParseInt<int>(a);
      auto total = base::ParseInt<int>(b);
      if (!pct || !cur || !total || *total <= 0) return std::nullopt;
      return TqdmProgress{std::clamp(*pct, 0, 100), *cur, *total};
    }
  }
  return std::nullopt;
}

// ---- stable-diffusion.cpp writer ----

SDCppProgressWriter::SDCppProgressWriter(std::shared_ptr<ImageProgressHub> hub, std::shared_ptr<logger::Logger> log,
                                         std::string model_name, std::string diffusion_model,
                                         std::string diffusion_model_source)
    : hub_(std::move(hub)),
      log_(std::move(log)),
      model_name_(std::move(model_name)),
      diffusion_model_(std::move(diffusion_model)),
      diffusion_model_source_(std::move(diffusion_model_source)) {
  event_.Runtime = std::string(kNameSDCpp);
}

std::size_t SDCppProgressWriter::Write(std::string_view data) {
  // Held while the lines are handled, as both output streams share the cutter, the buffers and
  // event_. The methods called from handleLine count on this lock.
  std::lock_guard lock(mu_);
  cutter_.Write(data, [this](std::string_view line) { handleLine(line); });
  return data.size();
}

std::function<void(std::string_view)> SDCppProgressWriter::Sink(std::shared_ptr<SDCppProgressWriter> writer) {
  return [writer](std::string_view data) { writer->Write(data); };
}

bool SDCppProgressWriter::isCustomZImageSafetensors() const {
  if (!base::EqualFoldASCII(model_name_, "zimage-turbo")) return false;
  std::size_t dot = diffusion_model_.rfind('.');
  std::size_t sep = diffusion_model_.find_last_of("/\\");
  // A dot in front of the last separator belongs to a directory, so "/m.safetensors/x" has no
  // extension. Both kinds of separator are recognised.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return false;
  if (!base::EqualFoldASCII(std::string_view(diffusion_model_).substr(dot), ".safetensors")) return false;
  // Unlike the model name and the extension, the source must match in case; only surrounding space
  // is ignored.
  return base::TrimSpace(diffusion_model_source_) == "custom_selection";
}

bool SDCppProgressWriter::emit(std::string_view model, std::string_view request_id, std::string_view phase,
                               int progress, int current, int total, std::string_view message) {
  // Every field that varies is set on each call, so nothing of the previous event remains; assign
  // reuses the storage of the strings.
  event_.ModelName.assign(model);
  event_.RequestID.assign(request_id);
  event_.Phase.assign(phase);
  event_.Progress = progress;
  event_.Current = current;
  event_.Total = total;
  event_.Message.assign(message);
  return hub_->EmitProgress(event_);
}

void SDCppProgressWriter::handleLine(std::string_view raw) {
  // line may point into line_buf_ and lower into lower_buf_, so both hold only until the next line
  // is handled.
  std::string_view line = normalizeSDCppProgressLine(raw, &line_buf_);
  if (line.empty()) return;
  lower_buf_.assign(line);
  for (char& c : lower_buf_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view lower = lower_buf_;
  logDiagnosticLine(line, lower);

  if (base::Contains(lower, "loading tensors from")) {
    // There is no return here: a count on the same line is reported as well, right after this
    // event with percent 0.
    model_loading_seen_ = true;
    emit(model_name_, "", kPhaseModelLoading, 0, 0, 0, kLoadingMessage);
  }
  std::optional<ProgressPair> pair = parseSDCppProgressPair(line);
  if (!pair) return;
  // The fraction is cut off, so 4/9 gives 44 and 12/18 gives 66. A count beyond its total, such as
  // 12/9, is held at 100.
  const int pct = std::clamp(static_cast<int>(static_cast<double>(pair->current) / pair->total * 100), 0, 100);
  std::shared_ptr<const ActiveGeneration> gen = hub_->CurrentActiveGeneration(model_name_);
  if (gen) {
    // While a request is active, a count that does not look like sampling is dropped; it is not
    // taken for loading progress.
    if (!isLikelySDCppSamplingProgress(lower, pair->total, gen->Steps)) return;
    // A bar redraws many times per step: only the lines that pass the
    // throttle are logged, or the log would repeat every redraw.
    if (emit(gen->ModelName, gen->RequestID, kPhaseSampling, pct, pair->current, pair->total, kPhaseSampling) &&
        log_) {
      if (auto spi = parseSDCppSecondsPerIteration(line)) {
        log_->Info("sd.cpp sampling progress", {{"model", gen->ModelName},
                                                {"request_id", gen->RequestID},
                                                {"current", pair->current},
                                                {"total", pair->total},
                                                {"seconds_per_iteration", *spi}});
      }
    }
    return;
  }
  // Without an active request, counts are ignored until a loading line has been seen.
  if (model_loading_seen_) emit(model_name_, "", kPhaseModelLoading, pct, pair->current, pair->total, kLoadingMessage);
}

void SDCppProgressWriter::logDiagnosticLine(std::string_view line, std::string_view lower) {
  if (!log_) return;
  // The checks below are independent of each other, so one line can give several log entries, such
  // as a weight statistic followed by the f16 warning.
  if (auto m = parseSDCppTimingMetric(lower)) {
    log_->Info("sd.cpp generation timing", {{"model", model_name_}, {"metric", m->metric}, {"seconds", m->seconds}});
  }
  if (base::Contains(lower, "weight type stat")) {
    log_->Info("sd.cpp model weight stats", {{"model", model_name_}, {"line", line}});
  }
  if (base::Contains(lower, "total params memory size")) {
    log_->Info("sd.cpp model memory distribution", {{"model", model_name_}, {"line", line}});
    if (base::Contains(lower, "diffusion_model") && isCustomZImageSafetensors()) {
      log_->Warn("custom ZImage safetensors may be slower than default Q4_K GGUF",
                 {{"model", model_name_},
                  {"diffusion_model", diffusion_model_},
                  {"diffusion_model_source", diffusion_model_source_},
                  {"line", line}});
    }
  }
  if (base::Contains(lower, "diffusion model weight type stat") && base::Contains(lower, "f16:") &&
      isCustomZImageSafetensors()) {
    log_->Warn("custom ZImage safetensors loaded with f16 diffusion weights; this can be much slower on ROCm than Q4_K GGUF",
               {{"model", model_name_},
                {"diffusion_model", diffusion_model_},
                {"diffusion_model_source", diffusion_model_source_},
                {"line", line}});
  }
}

// ---- Z-Image writer ----

ZImageProgressWriter::ZImageProgressWriter(std::shared_ptr<ImageProgressHub> hub, std::string model_name)
    : hub_(std::move(hub)), model_name_(std::move(model_name)) {
  // Phase and message are the same for every event of this writer, so they are set once and
  // handleLine fills in only the rest.
  event_.Runtime = std::string(kNameZImageOv);
  event_.Phase = std::string(kPhaseSampling);
  event_.Message = std::string(kPhaseSampling);
}

std::size_t ZImageProgressWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  cutter_.Write(data, [this](std::string_view line) { handleLine(line); });
  return data.size();
}

std::function<void(std::string_view)> ZImageProgressWriter::Sink(std::shared_ptr<ZImageProgressWriter> writer) {
  return [writer](std::string_view data) { writer->Write(data); };
}

void ZImageProgressWriter::handleLine(std::string_view raw) {
  // The percent is the one the bar prints, not one worked out from the count: "45%" with 4/9 is
  // reported as 45, though the quotient would give 44.
  std::optional<TqdmProgress> bar = parseZImageTqdmProgress(raw);
  if (!bar) return;
  std::shared_ptr<const ActiveGeneration> gen = hub_->CurrentActiveGeneration(model_name_);
  if (!gen) return;
  event_.ModelName.assign(gen->ModelName);
  event_.RequestID.assign(gen->RequestID);
  event_.Progress = bar->percent;
  event_.Current = bar->current;
  event_.Total = bar->total;
  hub_->EmitProgress(event_);
}

}  // namespace brindell::runtime::sd_cpp
