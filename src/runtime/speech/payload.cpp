#include "runtime/speech/payload.h"

#include "base/crypto.h"

namespace brindell::runtime::speech {

base::Result<std::string> DecodeStandardBase64(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++pad;
    } else if (!alpha || pad > 0) {
      return base::Err("illegal base64 data at input byte {}", i);
    }
    if (pad > 2) return base::Err("illegal base64 data at input byte {}", i);
    s += c;
  }
  if (s.size() % 4 != 0) return base::Err("illegal base64 data at input byte {}", text.size());
  return base::Base64Decode(s);
}

}  // namespace brindell::runtime::speech
