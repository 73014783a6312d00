// SDModels: an inference manager whose "sd-cpp" runtime is the real runtime
// kind over an installed package whose sd-server is the scripted fake engine
// (tools/fake-engine), with a catalogue of installed image models. A request
// for a stopped model really launches a child server on demand; the script
// decides what its routes ("/sdapi/v1/txt2img", "/sdapi/v1/img2img",
// "/sdapi/v1/loras") answer, and every request the child got can be read back.
//
//   testkit::SDModels sd;
//   ASSERT_TRUE(sd.Build({{"zimage-turbo", {"text-to-image"}}}, routes));
//   api::openai::NewOpenAICompatibleAPI(sd.mgr());
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"

namespace brindell::manager {
class InferenceManager;
}

namespace brindell::testkit {

struct SDModel {
  std::string name;
  std::vector<std::string> capabilities;  // empty: none declared
};

class SDModels {
 public:
  SDModels();
  // Stops every model that is still running.
  ~SDModels();
  SDModels(const SDModels&) = delete;
  SDModels& operator=(const SDModels&) = delete;

  // Installs the fake as the package's sd-server, every model as a folder
  // of weight files, scripts the child's routes (the fake engine's "routes"
  // list) and starts the manager. The cache folder is root()/"cache".
  base::Status Build(const std::vector<SDModel>& models, const base::Json& routes);
  // The routes of the children started from now on.
  void Script(const base::Json& routes);
  // The requests the children got, in order: {"method", "path", "body", ...}.
  std::vector<base::Json> Requests(const std::string& path = "") const;

  const std::shared_ptr<manager::InferenceManager>& mgr() const { return mgr_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path exe_;
  std::filesystem::path record_;
  std::shared_ptr<manager::InferenceManager> mgr_;
};

}  // namespace brindell::testkit
