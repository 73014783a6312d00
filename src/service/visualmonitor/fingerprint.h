// How the visual monitor tells that the screen changed: a 16 x 16 grid of
// luma samples taken at the cells' centres (256 pixel reads whatever the
// frame's size), the mean difference between two such grids, and the pixel
// box around the cells that changed.
#pragma once

#include "shell/frame_source.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace brindell::service::visualmonitor {

inline constexpr int kFingerprintGrid = 16;
inline constexpr int kFingerprintCells = kFingerprintGrid * kFingerprintGrid;
// A cell whose luma moved by this much counts as changed.
inline constexpr int kChangedCellDelta = 18;
// Pixels added around the changed cells on every side.
inline constexpr std::int64_t kChangeRectMargin = 16;

// One luma value (0 to 255) per cell, row by row from the top-left; empty
// for no frame at all.
using Fingerprint = std::vector<unsigned char>;

// A pixel rectangle; right and bottom are exclusive.
struct ChangeRect {
  std::int64_t Left = 0;
  std::int64_t Top = 0;
  std::int64_t Right = 0;
  std::int64_t Bottom = 0;

  std::int64_t Width() const { return Right - Left; }
  std::int64_t Height() const { return Bottom - Top; }
  bool Empty() const { return Right <= Left || Bottom <= Top; }
  bool operator==(const ChangeRect&) const = default;
};

// The frame's rectangle: its images always start at (0, 0).
ChangeRect frameBounds(const shell::FrameImage& image);

struct FingerprintResult {
  Fingerprint Cells;
  double Mean = 0;  // the frame's brightness
};
// The grid of image (RGBA or RGB); an image with empty bounds, or pixels
// that do not fill them, gives 256 zeros and mean 0.
FingerprintResult frameFingerprint(const shell::FrameImage& image);

struct FingerprintChange {
  ChangeRect Rect;     // empty when no cell changed
  double Score = 0;    // mean absolute difference, 0 to 255
};
// current against previous: the whole frame and 100 when their lengths
// differ or current is empty.
FingerprintChange fingerprintDiff(const Fingerprint& previous, const Fingerprint& current, const ChangeRect& bounds);

// The cell box (first column and row, the column and row after the last)
// in pixels with the margin, clamped into bounds.
ChangeRect scaleChangeRect(int c0, int r0, int c1, int r1, const ChangeRect& bounds);

}  // namespace brindell::service::visualmonitor
