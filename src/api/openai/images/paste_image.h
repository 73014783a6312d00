// The pieces of the pasted-image staging that start-up and tests use: where
// the paste folder is, how it is made private, and how pastes are named and
// aged out. The handler is OpenAICompatibleAPI::CreatePastedImageTemp.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brindell::api::openai {

// The most decoded bytes a pasted image may have.
inline constexpr std::size_t kPastedImageMaxBytes = 20u << 20;

// "<system temporary folder>/brindell_paste_images-<uid>": the paste folder
// when start-up names none.
std::string defaultPasteImageTempDir();

// Creates dir (0700, its parents 0755) and checks that it is a real folder
// of this user that no one else may enter, closing it when it is open.
base::Status pasteImageTempDir(const std::string& dir);

// Deletes the files (never folders, links not followed) of dir modified
// more than 24 hours ago; every failure is ignored.
void pruneStalePastedImages(const std::string& dir);

// The file extension of a paste: the claimed type, else the file name's own
// image extension, else the detected type, else "png".
std::string pastedImageExtension(std::string_view claimed, std::string_view filename, std::string_view detected);
// "jpg", "png", "gif", "bmp", "webp", "avif", "tiff", "ico" for their image types; "" otherwise.
std::string extensionFromPastedImageMime(std::string_view type);

// The image type the leading bytes announce (ICO, BMP, GIF, WebP, PNG,
// JPEG), as content sniffing names them; "application/octet-stream" otherwise.
std::string sniffImageContentType(std::string_view data);

}  // namespace brindell::api::openai
