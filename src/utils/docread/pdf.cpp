#include "utils/docread/pdf.h"

#include "base/text/text.h"
#include "utils/docread/pdf_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

namespace brindell::utils::docread {

namespace {

// The module lies beside the program; a test or benchmark elsewhere in the
// build finds it through its run path (see CMakeLists.txt). It stays loaded
// for the life of the process.
base::Result<const PdfModule*> LoadModule() {
  std::string failure;
  void* handle = nullptr;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = exe.parent_path() / kPdfModuleFile;
    if (std::filesystem::exists(beside, ec)) handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) handle = ::dlopen(kPdfModuleFile, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Err("the PDF reader {} could not be loaded: {}", kPdfModuleFile, why != nullptr ? why : "not found");
  }
  auto entry = reinterpret_cast<PdfModuleEntry>(::dlsym(handle, kPdfModuleEntry));
  if (entry == nullptr) return base::Err("the PDF reader {} has no entry point", kPdfModuleFile);
  return entry();
}

base::Result<const PdfModule*> Module() {
  static std::once_flag once;
  static base::Result<const PdfModule*> loaded = base::Err("not loaded");
  std::call_once(once, [] { loaded = LoadModule(); });
  return loaded;
}

}  // namespace

PdfDocument::PdfDocument(PdfDocument&& o) noexcept
    : module_(o.module_), doc_(std::exchange(o.doc_, nullptr)) {}

PdfDocument& PdfDocument::operator=(PdfDocument&& o) noexcept {
  if (this != &o) {
    if (doc_ != nullptr) module_->close(doc_);
    module_ = o.module_;
    doc_ = std::exchange(o.doc_, nullptr);
  }
  return *this;
}

PdfDocument::~PdfDocument() {
  if (doc_ != nullptr) module_->close(doc_);
}

base::Result<PdfDocument> PdfDocument::Open(const std::string& path) {
  // Opened and examined here first, so that a missing or unreadable file
  // fails with the system's reason rather than poppler's guess.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError(fmt::format("open pdf: open {}", path), errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int stat_errno = errno;
  ::close(fd);
  if (rc != 0) return base::Err(base::ErrnoError(fmt::format("stat pdf: stat {}", path), stat_errno));

  auto module = Module();
  if (!module) return base::WrapErr(module.error(), "read pdf: {}");
  std::string why;
  void* doc = (*module)->open_file(path, &why);
  if (doc == nullptr) return base::Err("read pdf: {}", why.empty() ? "not a readable PDF file" : why);
  PdfDocument out(*module, doc);
  if (out.Locked()) return base::Err("read pdf: the file is encrypted and needs a password");
  return out;
}

base::Result<PdfDocument> PdfDocument::OpenBytes(std::string_view data) {
  auto module = Module();
  if (!module) return tl::unexpected(module.error());
  std::string why;
  void* doc = (*module)->open_bytes(data, &why);
  if (doc == nullptr) return base::Err("{}", why.empty() ? "not a readable PDF file" : why);
  return PdfDocument(*module, doc);
}

bool PdfDocument::Locked() const { return module_->locked(doc_); }

int PdfDocument::PageCount() const { return module_->pages(doc_); }

std::optional<std::string> PdfDocument::RawPageText(int page) const {
  if (page < 1 || page > PageCount()) return std::nullopt;
  std::string text;
  if (!module_->page_text(doc_, page - 1, &text)) return std::nullopt;
  return text;
}

std::string PdfDocument::PageText(int page) const {
  auto raw = RawPageText(page);
  if (!raw) return "";
  // poppler may end lines with CRLF, close a page with a form feed and
  // its last block with an empty line: the page ends with one line end.
  std::string text = base::ReplaceAll(base::ReplaceAll(*raw, "\r\n", "\n"), "\f", "");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) text += '\n';
  return text;
}

}  // namespace brindell::utils::docread
