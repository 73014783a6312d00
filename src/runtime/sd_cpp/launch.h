// The command line of a stable-diffusion.cpp server: the model files a
// start resolves (named in the start options, relative to the model folder
// or absolute, or found in it), the companion-file checks and the argument
// vector in the server's order. Pure functions over the file system, so
// each rule can be tested without starting anything.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "logger/logger.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::sd_cpp {

// The option's file: blank gives ""; backslashes become separators, the
// path is cleaned, and a relative one is joined to mapped_dir.
std::string resolveSDCppModelFileOption(std::string_view value, const std::string& mapped_dir);

// The diffusion model on the top level of mapped_dir by the name patterns in
// their order (names in byte order within a pattern), skipping names of text
// encoders, VAEs and the like; "" when none fits.
std::string autoDiscoverSDCppDiffusionModel(const std::string& mapped_dir, const logger::Logger* log);

// How the chosen file is recorded in the options: relative to the mapped
// folder (else to the model folder) with forward slashes when it lies
// inside, else the cleaned path with forward slashes.
std::string sdCppModelOptionForRecordWithMappedPath(const std::string& model_dir, const std::string& mapped_dir,
                                                    const std::string& chosen);

// Appends flag and path when path names an existing file ("" adds nothing);
// a missing or unreadable file is a "MODEL_FILE_MISSING" start error with
// the details "path" and "flag".
base::Status appendRequiredSDCppModelFileParam(std::vector<std::string>& args, std::string_view flag,
                                               const std::string& path);

struct SDCppLaunch {
  std::vector<std::string> args;
  std::string diffusion_model;  // the full path handed to the server
  std::string source;           // where the choice came from, "auto_discovery" when found here
  std::string lora_dir;
  base::Json options;  // the start options as recorded for the model
};

// The diffusion model of a start: named in options or found in mapped_dir.
// options is not changed; the result's options hold the record form of
// "diffusion_model" and no "_diffusion_model_source". Errors are start errors.
base::Result<SDCppLaunch> ResolveSDCppModelFiles(const std::string& model_dir, const std::string& mapped_dir,
                                                 const base::Json& options, const logger::Logger* log);

// Creates the LoRA folder in mapped_dir and fills launch.args for port from
// the start options (the companion files checked). Errors are start errors.
base::Status BuildSDCppArgs(SDCppLaunch& launch, const std::string& mapped_dir, int port, const base::Json& options);

}  // namespace brindell::runtime::sd_cpp
