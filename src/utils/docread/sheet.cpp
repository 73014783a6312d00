#include "utils/docread/sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace brindell::utils::docread {

namespace {

constexpr std::size_t kMaxArenaBytes = std::numeric_limits<std::uint32_t>::max();

// A sheet's cells and text grow by doubling up to this size, and then take
// the room of their caps at once (when that is no more than
// kMostReservedBytes): doubling on would leave as much again behind in
// freed blocks, while room that is never written takes no memory.
constexpr std::size_t kDoublingBytes = 1u << 20;
constexpr std::size_t kMostReservedBytes = 64u << 20;

template <typename Buffer>
void GrowForCap(Buffer& buffer, std::size_t wanted, std::size_t cap) {
  using Item = std::remove_reference_t<decltype(buffer[0])>;
  if (wanted <= buffer.capacity() || buffer.capacity() * sizeof(Item) < kDoublingBytes) return;
  if (cap * sizeof(Item) <= kMostReservedBytes && wanted <= cap) buffer.reserve(cap);
}

}  // namespace

bool SparseSheet::Place(std::uint32_t row, std::uint32_t column, std::string_view text) {
  if (Full()) return false;
  if (text.empty()) return true;
  const std::size_t budget = std::min(limits_.text_bytes, kMaxArenaBytes);
  if (text.size() > budget - text_.size()) {
    note_ = fmt::format("the sheet's text passes {} bytes; cells from row {} on are left out", budget, row + 1u);
    return false;
  }
  if (cells_.size() >= limits_.cells) {
    note_ = fmt::format("the sheet has more than {} cells; cells from row {} on are left out", limits_.cells,
                        row + 1u);
    return false;
  }
  GrowForCap(cells_, cells_.size() + 1, limits_.cells);
  GrowForCap(text_, text_.size() + text.size(), budget);
  cells_.push_back({row, column, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())});
  text_.append(text);
  width_ = std::max<std::size_t>(width_, column + 1u);
  return true;
}

void SparseSheet::Finish() {
  // Offsets grow in the order placed, so they order the texts of one place.
  std::sort(cells_.begin(), cells_.end(), [](const Cell& a, const Cell& b) {
    if (a.row != b.row) return a.row < b.row;
    if (a.column != b.column) return a.column < b.column;
    return a.offset < b.offset;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const bool overwritten =
        i + 1 < cells_.size() && cells_[i + 1].row == cells_[i].row && cells_[i + 1].column == cells_[i].column;
    if (!overwritten) cells_[kept++] = cells_[i];
  }
  cells_.resize(kept);
}

std::size_t SparseSheet::WidthWithin(std::size_t max_columns) const {
  std::size_t width = 0;
  for (const Cell& c : cells_) {
    if (c.column < max_columns) width = std::max<std::size_t>(width, c.column + 1u);
  }
  return width;
}

std::vector<std::uint32_t> SparseSheet::RowsWithCells() const {
  std::vector<std::uint32_t> rows;
  for (const Cell& c : cells_) {
    if (rows.empty() || rows.back() != c.row) rows.push_back(c.row);
  }
  return rows;
}

std::vector<std::string> SparseSheet::Row(std::size_t r, std::size_t max_columns, bool* cut) const {
  if (cut != nullptr) *cut = false;
  std::vector<std::string> out;
  auto it = std::lower_bound(cells_.begin(), cells_.end(), r,
                             [](const Cell& c, std::size_t row) { return c.row < row; });
  for (; it != cells_.end() && it->row == r; ++it) {
    if (it->column >= max_columns) {
      if (cut != nullptr) *cut = true;
      break;
    }
    if (out.size() <= it->column) out.resize(it->column + 1u);
    out[it->column].assign(text_, it->offset, it->size);
  }
  return out;
}

bool SharedStrings::Add() {
  if (ends_.size() >= kMaxSharedStrings) return false;
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  return true;
}

void SharedStrings::Append(std::string_view text) {
  if (ends_.empty() || text.size() > kMaxArenaBytes - text_.size()) return;
  // An item past the most text a sheet holds can never be placed whole, so
  // one byte past that is kept: every use of it still passes the budget.
  const std::size_t begin = ends_.size() == 1 ? 0 : ends_[ends_.size() - 2];
  const std::size_t held = text_.size() - begin;
  if (held > kMaxSheetTextBytes) return;
  text = text.substr(0, kMaxSheetTextBytes + 1 - held);
  text_.append(text);
  ends_.back() = static_cast<std::uint32_t>(text_.size());
}

std::string_view SharedStrings::operator[](std::size_t i) const {
  if (i >= ends_.size()) return {};
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text_).substr(begin, ends_[i] - begin);
}

}  // namespace brindell::utils::docread
