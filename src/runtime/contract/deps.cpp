/*
 * Fills the empty probes of a RuntimeDeps and leaves set ones alone, so a test can replace a
 * single probe and keep the defaults for the rest.
 */
#include "runtime/contract/deps.h"

#include "platform/hardware/perf.h"
#include "runtime/contract/vendor.h"

namespace brindell::runtime {

RuntimeDeps WithMachineProbes(RuntimeDeps deps) {
  if (!deps.detect_vendor) {
    if (deps.hardware) {
      // Captures the raw pointer, not the object: the Hardware must outlive each copy of this
      // probe.
      deps.detect_vendor = [hardware = deps.hardware] { return VendorOfHardware(*hardware); };
    } else {
      deps.detect_vendor = [] { return std::string("cpu"); };
    }
  }
  if (!deps.aicache_exists) deps.aicache_exists = AICachePartitionExists;
  if (!deps.detect_npu) deps.detect_npu = utils::gpu::EmptyNPUInfo;
  if (!deps.npu_model_blocked) deps.npu_model_blocked = [](const manifest::ModelManifest&) { return false; };
  if (!deps.run_llama_server_help) deps.run_llama_server_help = RunLlamaServerHelp;
  if (!deps.processor_limit) deps.processor_limit = platform::ProcessorLimit;
  if (!deps.ensure_phison_ada_service) deps.ensure_phison_ada_service = NoPhisonAdaService;
  if (!deps.health_http_get) deps.health_http_get = HealthHTTPGet;
  if (!deps.remove_model_entry) {
    // The error_code overload reports failure through ec instead of throwing; it returns false
    // without an error when p does not exist.
    deps.remove_model_entry = [](const std::filesystem::path& p, std::error_code& ec) {
      return std::filesystem::remove(p, ec);
    };
  }
  return deps;
}

}  // namespace brindell::runtime
