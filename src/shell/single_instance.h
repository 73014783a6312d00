// One running instance per login session: the first launch holds a named
// lock in the runtime folder and listens on a Unix socket beside it; a later
// launch finds the lock held, hands its arguments, folder and data to the
// first over the socket, hears back which data folder the first holds, and
// is told to exit, whatever data folder it was given itself. A lock file in
// the data folder, held for the program's life, stops a launch from another
// login session (another runtime folder) on the same data folder.
#pragma once

#include "base/error/error.h"
#include "platform/fs/lock.h"
#include "platform/process/process.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brindell::shell {

// Code of the error a second launch gets; it carries base::ExitStatus with
// the exit code the options ask for.
inline constexpr std::string_view kSecondInstanceCode = "shell_second_instance";

struct SecondInstanceData {
  std::vector<std::string> Args;
  std::string WorkingDir;
  nlohmann::json AdditionalData;
};

struct SingleInstanceOptions {
  std::string UniqueID;
  nlohmann::json AdditionalData = nlohmann::json::object();
  // Runs in the first instance, on its listener thread, for every later launch.
  std::function<void(const SecondInstanceData&)> OnSecondInstanceLaunch;
  int ExitCode = 0;
  // The data folder whose "instance.lock" the instance holds too; empty: none.
  std::filesystem::path DataDir;
  // Runs in a later launch once the running instance has taken its
  // arguments, with the data folder that instance holds (empty when it
  // named none or did not answer in time).
  std::function<void(const std::filesystem::path& running_data_dir)> OnHandedOver;
};

// The lock file of a data folder.
inline constexpr const char* kInstanceLockFile = "instance.lock";

class SingleInstance {
 public:
  // Takes the lock and starts listening. When another instance holds it,
  // sends it args and this launch's folder and data, hands its answer to
  // OnHandedOver, then fails with kSecondInstanceCode. When an instance of another session holds the data
  // folder's lock, fails with a message that says so.
  static base::Result<std::unique_ptr<SingleInstance>> Acquire(SingleInstanceOptions options,
                                                               std::vector<std::string> args);
  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void Listen(std::stop_token stop);

  SingleInstanceOptions options_;
  std::unique_ptr<platform::NamedLock> lock_;
  std::unique_ptr<platform::NamedLock> data_lock_;
  std::filesystem::path socket_path_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_;  // an eventfd that ends the listener
  std::jthread thread_;
};

// The socket of unique_id: the named lock's path with ".sock" for ".lock".
base::Result<std::filesystem::path> SingleInstanceSocketPath(const std::string& unique_id);

}  // namespace brindell::shell
