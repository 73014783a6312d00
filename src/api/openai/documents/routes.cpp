/*
 * Binds the document endpoints to handlers on this object, each in the group the caller built for
 * it. The lambdas capture this, so the object must stay alive and in place while the routes can be
 * called.
 */
#include "api/openai/documents/routes.h"

namespace brindell::api::openai {

void DocumentRoutes::SetupRoutes(const RouteTable& routes) {
  net::RouteGroup document_uploads = routes.document_uploads;
  net::RouteGroup media_json = routes.media_json;
  net::RouteGroup upload = routes.upload;
  document_uploads.POST("/v1/documents/parse",
                        [this](net::ResponseWriter& w, net::Request& r) { CreateDocumentParse(w, r); });
  media_json.POST("/v1/ocr", [this](net::ResponseWriter& w, net::Request& r) { CreateOCR(w, r); });
  // MinerU's own file-parse route, at the root and without usage statistics.
  upload.POST("/file_parse", [this](net::ResponseWriter& w, net::Request& r) { CreateMinerUFileParse(w, r); });
}

}  // namespace brindell::api::openai
