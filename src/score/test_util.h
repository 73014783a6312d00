// Helpers shared by the score tests: a temporary folder removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/common/temp_dir.h"

namespace brindell::score::testkit {

using TempDir = ::brindell::testkit::TempDir;

}  // namespace brindell::score::testkit
