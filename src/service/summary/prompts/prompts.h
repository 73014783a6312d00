// Every text the document summariser sends to a chat model: the staged
// pipeline's stage instruction and its three user prompts, the single-call
// road's system and user messages, and the style and length rules both
// share. The texts are Simplified Chinese and ask the model to answer in the
// document's own language; the document goes in whole, first, so every
// prompt of one run begins with the same bytes and the chat server can reuse
// its prompt cache. Pure functions, safe from any thread.
#pragma once

#include "service/summary/records/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::summary {

// The instruction brief of a style; "general"'s for any other value.
std::string_view styleBrief(std::string_view style);
// The length rule of a level; "standard"'s for any other value.
std::string_view lengthHint(std::string_view length);

// The system instruction of every pipeline stage call.
std::string_view pipelineInstruction();

std::string outlineTask(std::string_view focus, std::string_view style, std::string_view length);
// markdown: the trimmed document.
std::string outlineUserPrompt(std::string_view markdown, std::string_view focus, std::string_view style,
                              std::string_view length);

// Reads the entry's title and page, never its anchor.
std::string sectionTask(const OutlineItem& entry, std::string_view style, std::string_view length);
std::string sectionUserPrompt(std::string_view markdown, const OutlineItem& entry, std::string_view style,
                              std::string_view length);

// Lists the sections' anchors and headings (never their bodies) and the outline's titles.
std::string keywordsUserPrompt(const std::vector<DetailedSection>& sections, const std::vector<OutlineItem>& outline,
                               std::string_view style);

// The single-call road's system and user messages.
std::string systemPrompt(std::string_view style, std::string_view length);
std::string userPrompt(std::string_view focus, std::string_view markdown);

}  // namespace brindell::service::summary
