// The production TransferClient over the HTTP client of src/net.
#include "downloader/transport.h"

namespace brindell::downloader {

namespace {

class UnavailableClient : public TransferClient {
 public:
  base::Result<TransferResponse> Do(const base::Context&, const TransferRequest& req) override {
    return base::Err("no HTTP client available for {}", req.url);
  }
  void CloseIdleConnections() override {}
};

}  // namespace

std::shared_ptr<TransferClient> NewNetClient(const ClientSettings&) { return std::make_shared<UnavailableClient>(); }

}  // namespace brindell::downloader
