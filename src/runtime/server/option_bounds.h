// The ranges of the numbers a caller hands to an engine: thread counts,
// context and batch sizes, layer and slot counts. Each kind lists its
// bounds beside the place its command line is built and checks them before
// anything is stopped, installed or started; a refusal is an INVALID_OPTIONS
// start error whose message names the field, which every road answers as
// the caller's mistake.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace brindell::runtime {

// One numeric option and the values it may take, both ends included.
struct OptionBound {
  std::string_view key;
  std::int64_t min;
  std::int64_t max;
  // A float counts cut toward zero (2.9 as 2), for a kind whose command
  // line has always read its floats so; otherwise a fraction is refused.
  bool cut_floats = false;
  // A real-valued option (a sampling weight): any finite number within the
  // range, a fraction or a text that reads as one included.
  bool real = false;
};

// The device indexes a start may name: -1, which the engines read as none
// or their own choice, up to past any machine's GPUs and far below what an
// engine's int reading of it would refuse.
inline constexpr std::int64_t kMinEngineDeviceIndex = -1;
inline constexpr std::int64_t kMaxEngineDeviceIndex = 255;

// The processors the program may use: limit when it is above 0 (the count a
// cpuset or taskset leaves the process, platform::ProcessorLimit), else the
// machine's online processors; at least 1.
int UsableProcessors(int limit);

// Ok when each bound's key is absent or null, or holds a whole number (an
// integer, a float without a fraction or, with cut_floats, any float, or a
// text that reads as a decimal integer) within its range; a real bound takes
// any finite number or text that reads as one. Otherwise an INVALID_OPTIONS
// start error for the first bound that fails, with a "field" detail:
// "threads must be between 1 and 15, got 100000", "threads must be a whole
// number, got \"many\"", or "top_p must be a number, got \"high\"".
base::Status CheckOptionBounds(const base::Json& options, std::span<const OptionBound> bounds);

// True iff err is or wraps a start error refusing the caller's options
// (INVALID_OPTIONS), which the roads answer as a bad request.
bool IsInvalidStartOptions(const base::Error& err);

}  // namespace brindell::runtime
