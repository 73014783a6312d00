// The stop the image server kinds share (stable-diffusion.cpp and Z-Image):
// one server child per model, and strays of the kind's executable swept
// after each one ends.
#pragma once

#include "logger/logger.h"
#include "runtime/server/model_servers.h"

#include <memory>
#include <string>
#include <vector>

namespace brindell::runtime::sd_cpp {

struct ImageServersStop {
  bool found = false;  // false only for a named model that was not started
  bool empty = false;  // no model is left
  std::vector<int> pids;  // of the servers left
};

// Ends one server child: its process tree, the process, then its job.
void EndImageServerChild(const std::shared_ptr<platform::Process>& proc);

// Under the table's lock: forgets the named model (every model when name is
// empty) and ends its server, then ends this user's other processes running
// exe, sparing the servers of the models still recorded.
ImageServersStop StopImageServersLocked(ModelServers<>::Map& map, const std::string& name, const std::string& exe,
                                        const logger::Logger& log);

}  // namespace brindell::runtime::sd_cpp
