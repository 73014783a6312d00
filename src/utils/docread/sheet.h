// The cells of one sheet held sparsely, as both XLSX readers (the work
// agent's and the summary's) collect them. Every text is counted as it is
// placed, a shared string once for each cell that uses it, so neither cells
// far to the right nor one long string used by many cells can fill memory:
// a sheet that passes its text budget or its cell cap stops there and says
// so in its note. Also the workbook's shared strings, kept back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils::docread {

// The most text bytes one sheet holds, each use of a shared string counted.
inline constexpr std::size_t kMaxSheetTextBytes = 16u << 20;
// The most cells with text one sheet holds.
inline constexpr std::size_t kMaxSheetCells = 1u << 20;
// The most strings of a workbook's shared-string table.
inline constexpr std::size_t kMaxSharedStrings = 4u << 20;
// The widest table written of a sheet: columns past it are left out.
inline constexpr std::size_t kMaxTableColumns = 256;
// The most places (empty ones between cells counted) of a table written of
// one sheet: rows past it are left out.
inline constexpr std::size_t kMaxTablePlaces = 4u << 20;

struct SheetLimits {
  std::size_t text_bytes = kMaxSheetTextBytes;
  std::size_t cells = kMaxSheetCells;
};

class SparseSheet {
 public:
  explicit SparseSheet(SheetLimits limits = {}) : limits_(limits) {}

  // Places a non-empty text at row and column (both from 0); of two texts at
  // one place the later wins. Returns false, placing nothing, once the sheet
  // is full; Note() then says where it stopped.
  bool Place(std::uint32_t row, std::uint32_t column, std::string_view text);
  bool Full() const { return !note_.empty(); }
  // Empty, or why the cells from some row on were left out.
  const std::string& Note() const { return note_; }

  // Orders the cells by place and drops overwritten ones; call once, after
  // the last Place and before reading.
  void Finish();

  // Rows up to the last one that holds a cell.
  std::size_t RowCount() const { return cells_.empty() ? 0 : cells_.back().row + 1u; }
  // The rows that hold a cell, in order, from 0.
  std::vector<std::uint32_t> RowsWithCells() const;
  // The bytes of every text placed, overwritten ones too.
  std::size_t TextBytes() const { return text_.size(); }
  // Columns up to the last one that holds a cell, over all rows.
  std::size_t Width() const { return width_; }
  // The same of the cells before column max_columns.
  std::size_t WidthWithin(std::size_t max_columns) const;
  // Row r's texts by column up to its last cell, empty places as "", and at
  // most max_columns of them; *cut (when given) tells whether cells were past it.
  std::vector<std::string> Row(std::size_t r, std::size_t max_columns, bool* cut = nullptr) const;

 private:
  struct Cell {
    std::uint32_t row, column;
    std::uint32_t offset, size;  // in text_
  };
  SheetLimits limits_;
  std::vector<Cell> cells_;
  std::string text_;  // every cell's text back to back, in the order placed
  std::string note_;
  std::size_t width_ = 0;
};

// The shared-string table of a workbook: items appended one at a time, each
// growing by the runs of text read into it.
class SharedStrings {
 public:
  // Starts a new, empty item; false (adding nothing) past kMaxSharedStrings.
  bool Add();
  // Appends to the last item (none yet: ignored); an item keeps at most one
  // byte past kMaxSheetTextBytes, enough that any use of it passes a budget.
  void Append(std::string_view text);
  std::size_t size() const { return ends_.size(); }
  // Item i; empty past the last.
  std::string_view operator[](std::size_t i) const;

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // where each item ends in text_
};

}  // namespace brindell::utils::docread
