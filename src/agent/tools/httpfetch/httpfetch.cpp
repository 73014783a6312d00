#include "agent/tools/httpfetch/httpfetch.h"

#include "agent/tool/function_tool.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

namespace brindell::agent::tools {

using base::Json;

namespace {

struct FetchArgs {
  std::string url;
  std::int64_t max_chars = 0;
};
template <class V>
void Fields(V& v, FetchArgs& a) {
  v("url", a.url);
  v("max_chars", a.max_chars, base::kOmitEmpty);
}

bool StartsTag(std::string_view s, std::size_t i, std::string_view name) {
  if (i + 1 + name.size() > s.size() || s[i] != '<') return false;
  if (!base::EqualFoldASCII(s.substr(i + 1, name.size()), name)) return false;
  std::size_t j = i + 1 + name.size();
  return j == s.size() || s[j] == '>' || s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '/';
}

// Where "</name" (any letter case) begins at or after from; the end when nowhere.
std::size_t FindClosingTag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t at = s.find("</", from); at != std::string_view::npos; at = s.find("</", at + 2)) {
    if (base::EqualFoldASCII(s.substr(at + 2, name.size()), name)) return at;
  }
  return s.size();
}

void AppendEntity(std::string& out, std::string_view entity) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  for (const auto& [name, text] : kNamed) {
    if (entity == name) {
      out += text;
      return;
    }
  }
  if (entity.size() > 1 && entity[0] == '#') {
    bool hex = entity[1] == 'x' || entity[1] == 'X';
    std::string digits(entity.substr(hex ? 2 : 1));
    char* end = nullptr;
    unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (!digits.empty() && end && *end == '\0') {
      base::AppendRune(out, static_cast<char32_t>(v));
      return;
    }
  }
  out += '&';
  out += entity;
  out += ';';
}

bool IsBlockTag(std::string_view tag) {
  static const std::string_view kBlocks[] = {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
                                             "section", "article", "header", "footer", "table", "ul", "ol", "pre",
                                             "blockquote", "title"};
  for (auto b : kBlocks) {
    if (base::EqualFoldASCII(tag, b)) return true;
  }
  return false;
}

}  // namespace

std::string HTMLToText(std::string_view html) {
  std::string raw;
  for (std::size_t i = 0; i < html.size();) {
    char c = html[i];
    if (c == '<') {
      for (std::string_view skip : {"script", "style", "noscript"}) {
        if (StartsTag(html, i, skip)) {
          i = FindClosingTag(html, i + 1, skip);
          break;
        }
      }
      if (html.compare(i, 4, "<!--") == 0) {
        std::size_t end = html.find("-->", i + 4);
        i = end == std::string::npos ? html.size() : end + 3;
        continue;
      }
      std::size_t end = html.find('>', i);
      if (end == std::string::npos) break;
      std::string_view tag = html.substr(i + 1, end - i - 1);
      if (!tag.empty() && tag[0] == '/') tag.remove_prefix(1);
      std::size_t name_end = tag.find_first_of(" \t\n/");
      if (IsBlockTag(tag.substr(0, name_end))) raw += '\n';
      i = end + 1;
      continue;
    }
    if (c == '&') {
      std::size_t semi = html.find(';', i);
      if (semi != std::string::npos && semi - i <= 10) {
        AppendEntity(raw, html.substr(i + 1, semi - i - 1));
        i = semi + 1;
        continue;
      }
    }
    raw += c;
    ++i;
  }
  // Fold blanks within lines and drop empty lines.
  std::string out;
  for (const auto& line : base::Split(raw, "\n")) {
    std::string folded;
    for (auto word : base::Fields(line)) {
      if (!folded.empty()) folded += ' ';
      folded += word;
    }
    if (folded.empty()) continue;
    if (!out.empty()) out += '\n';
    out += folded;
  }
  return out;
}

namespace {

class WebFetch : public tool::CallableTool {
 public:
  explicit WebFetch(WebFetchOptions options) : options_(std::move(options)) {
    decl_.name = std::string(kWebFetchToolName);
    decl_.description =
        "Fetch a public web page or text document by its http or https URL and return its text.";
    decl_.input_schema = model::SchemaToJSON(tool::SchemaFor<FetchArgs>(
        {{"url", "The http or https URL to fetch."},
         {"max_chars", "Optional maximum number of characters to return."}}));
  }

  tool::ToolDeclaration Declaration() const override { return decl_; }

  base::Result<Json> Call(const base::Context& ctx, const Json& args) override {
    FetchArgs a;
    if (!args.is_null()) {
      if (auto st = base::ReadJSONStrict(args, a); !st) return base::WrapErr(st.error(), "invalid args: {}");
    }
    std::string url(base::TrimSpace(a.url));
    if (url.empty()) return base::Err("url is required");
    net::ClientRequest req;
    req.url = url;
    req.header.Set("Accept", "text/html, text/plain, application/json, */*;q=0.5");
    auto resp = net::GuardedFetch(ctx, client_, std::move(req), options_.guard);
    if (!resp) return tl::unexpected(resp.error());
    std::string type = base::ToLowerASCII(resp->header.Get("Content-Type"));
    std::string text;
    if (type.find("html") != std::string::npos) {
      text = HTMLToText(resp->body);
    } else if (type.empty() || base::HasPrefix(type, "text/") || type.find("json") != std::string::npos ||
               type.find("xml") != std::string::npos) {
      text = base::ToValidUTF8(resp->body);
    } else {
      return base::Err("unsupported content type {} of {}", base::Quote(type), base::Quote(url));
    }
    std::size_t limit = options_.max_chars;
    if (a.max_chars > 0) limit = std::min(limit, static_cast<std::size_t>(a.max_chars));
    Json out{{"url", resp->url.empty() ? url : resp->url}, {"status", resp->status}, {"content_type", type}};
    if (base::RuneCount(text) > limit) {
      text = std::string(base::TruncateRunes(text, limit));
      out["truncated"] = true;
    }
    out["content"] = std::move(text);
    return out;
  }

 private:
  WebFetchOptions options_;
  tool::ToolDeclaration decl_;
  net::Client client_;
};

}  // namespace

std::shared_ptr<tool::Tool> NewWebFetchTool(WebFetchOptions options) {
  return std::make_shared<WebFetch>(std::move(options));
}

std::shared_ptr<tool::ToolSet> NewHTTPFetchToolSet(WebFetchOptions options) {
  return tool::NewStaticToolSet(std::string(kHTTPFetchToolSetName), {NewWebFetchTool(std::move(options))});
}

}  // namespace brindell::agent::tools
