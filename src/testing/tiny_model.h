// The tiny llama test model as the engine tier runs long answers on it: a
// copy whose byte pieces above 0x7F are control pieces, so that what it writes
// is whole UTF-8 characters, as a trained model's text is.
//
// The tiny model's weights are random: it samples SentencePiece's byte pieces
// ("<0x80>" ... "<0xFF>") in no order, so its text holds stray continuation
// and lead bytes. llama-server parses every finished chat answer, and its
// parser refuses malformed UTF-8 ("The model produced output that does not
// match the expected peg-native format"), with or without --jinja, a chat
// template, reasoning or a pure-content parser: an answer of a few hundred
// tokens or more is refused nearly always. A trained model writes byte
// pieces only as whole characters. Control pieces are left out of the text
// llama-server sends, so the copy's answers are the same random words
// without the broken bytes. Pieces with a backquote are control pieces too
// (see below).
#pragma once

#include <filesystem>

#include "base/error/error.h"

namespace brindell::testkit {

// Writes to a copy of the GGUF file from whose high byte pieces and pieces
// with a backquote are control pieces; an error names what it could not read.
base::Status WriteWholeCharacterModel(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brindell::testkit
