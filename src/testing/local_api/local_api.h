// The application's own OpenAI-compatible API (with the cross-site guard
// the program puts in front of it) served on a loopback port over an
// inference manager: the road that the summary, the agents and every other
// in-process client of the local API take in the desktop application.
#pragma once

#include <memory>
#include <string>

namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::testkit {

class ServedLocalAPI {
 public:
  explicit ServedLocalAPI(std::shared_ptr<manager::InferenceManager> mgr);
  ~ServedLocalAPI();
  ServedLocalAPI(const ServedLocalAPI&) = delete;
  ServedLocalAPI& operator=(const ServedLocalAPI&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace brindell::testkit
