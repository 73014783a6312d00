// The content part of Responses output items, which conversations keep as
// the parts of their items too. The Responses route fills only "type" and
// "text"; the other members exist so that items written by newer clients or
// tools read back whole.
#pragma once

#include "base/text/fields.h"
#include "base/text/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brindell::api::openai {

struct ResponseAnnotation {
  std::string Type;
  std::string Text;      // each of these left out when empty
  std::string FileID;
  std::string Filename;
  std::int64_t Index = 0;
};

struct ResponseLogprob {
  std::string Token;
  double Logprob = 0;
  std::vector<std::int64_t> Bytes;  // left out when empty
};

struct ResponseContent {
  std::string Type;  // "input_text", "output_text" or "reasoning_text" where this system writes one
  std::string Text;  // this and everything below left out when empty, but see CompleteTextParts
  std::vector<ResponseAnnotation> Annotations;
  std::vector<ResponseLogprob> Logprobs;
  std::string Name;
  std::string Arguments;
  std::string CallID;
};

template <class V>
void Fields(V& v, ResponseAnnotation& a) {
  v("type", a.Type);
  v("text", a.Text, base::kOmitEmpty);
  v("file_id", a.FileID, base::kOmitEmpty);
  v("filename", a.Filename, base::kOmitEmpty);
  v("index", a.Index, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseLogprob& l) {
  v("token", l.Token);
  v("logprob", l.Logprob);
  v("bytes", l.Bytes, base::kOmitEmpty);
}
template <class V>
void Fields(V& v, ResponseContent& c) {
  v("type", c.Type);
  v("text", c.Text, base::kOmitEmpty);
  v("annotations", c.Annotations, base::kOmitEmpty);
  v("logprobs", c.Logprobs, base::kOmitEmpty);
  v("name", c.Name, base::kOmitEmpty);
  v("arguments", c.Arguments, base::kOmitEmpty);
  v("call_id", c.CallID, base::kOmitEmpty);
}

// Gives every "output_text" part of a JSON list of parts its "annotations"
// and "logprobs", empty lists where it has none: stock clients read both
// lists of every text part they are sent.
void CompleteTextParts(base::OrderedJson& parts);

}  // namespace brindell::api::openai
