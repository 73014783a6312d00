// The PDF reading (pdf_module.h) over poppler's C++ interface.
#include "utils/docread/pdf_module.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace brindell::utils::docread {
namespace {

// poppler reports through one process-wide function, which this module owns:
// while a document is opened, the messages of the opening thread land in its
// sink (the last one says why a document could not be read), and nothing
// reaches stderr.
thread_local std::string* errorSink = nullptr;

class Capture {
 public:
  explicit Capture(std::string* why) : outer_(errorSink) {
    static std::once_flag once;
    std::call_once(once, [] {
      poppler::set_debug_error_function(
          [](const std::string& message, void*) {
            if (errorSink != nullptr) *errorSink = message;
          },
          nullptr);
    });
    why->clear();
    errorSink = why;
  }
  ~Capture() { errorSink = outer_; }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  std::string* outer_;
};

const poppler::document* Doc(const void* doc) { return static_cast<const poppler::document*>(doc); }

void* OpenFile(const std::string& path, std::string* why) {
  Capture errors(why);
  return poppler::document::load_from_file(path);
}

void* OpenBytes(std::string_view data, std::string* why) {
  Capture errors(why);
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size()));
}

void Close(void* doc) { delete static_cast<poppler::document*>(doc); }

bool Locked(const void* doc) { return Doc(doc)->is_locked(); }

int Pages(const void* doc) { return Doc(doc)->pages(); }

bool PageText(const void* doc, int index, std::string* out) {
  std::unique_ptr<poppler::page> page(Doc(doc)->create_page(index));
  if (!page) return false;
  const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  out->assign(utf8.begin(), utf8.end());
  return true;
}

constexpr PdfModule kModule{OpenFile, OpenBytes, Close, Locked, Pages, PageText};

}  // namespace
}  // namespace brindell::utils::docread

extern "C" const brindell::utils::docread::PdfModule* brindell_pdf_module() {
  return &brindell::utils::docread::kModule;
}
