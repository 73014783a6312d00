// Loader: the one place that reads manifests. It reads the model, runtime and
// app manifests compiled into the executable (or trees laid over them, for a
// run that is handed manifests of its own) and keeps a writable store of
// imported model manifests in <root>/models/<id>.json under external roots.
// Built once by each owner (the inference manager with the data folder's
// "manifest" root, the companion-app manager without roots). It caches
// nothing and takes no lock; writers of the same id serialise themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error/error.h"
#include "manifest/records.h"

namespace brindell::manifest {

class Loader {
 public:
  // Reads the compiled-in tree of this executable.
  explicit Loader(std::vector<std::string> external_roots);
  // Reads tree instead (tests); tree must outlive the loader.
  Loader(const base::EmbeddedTree& tree, std::vector<std::string> external_roots);
  // Reads the trees as one, in order: a file of an earlier tree hides the
  // same path of a later one, and a folder lists the files of all of them.
  // Each tree must outlive the loader; null entries are skipped.
  Loader(std::vector<const base::EmbeddedTree*> trees, std::vector<std::string> external_roots);

  // The external roots: trimmed, blanks dropped, paths cleaned, order kept.
  const std::vector<std::string>& ExternalRoots() const { return roots_; }

  // Compiled-in reads; the id names the file without ".json". Ids holding
  // "/", "\" or ".." are refused.
  base::Result<RuntimeManifest> LoadRuntimeManifest(std::string_view id) const;
  base::Result<ModelManifest> LoadEmbeddedModelManifest(std::string_view id) const;
  base::Result<AppManifest> LoadAppManifest(std::string_view id) const;
  // The compiled-in manifest when there is one, else the external one.
  base::Result<ModelManifest> LoadModelManifest(std::string_view id) const;

  // Runtime ids in file-name order.
  base::Result<std::vector<std::string>> ListRuntimes() const;
  // Compiled-in model ids, sorted byte-wise.
  base::Result<std::vector<std::string>> ListEmbeddedModels() const;
  // Compiled-in and external model ids, each once, sorted byte-wise.
  base::Result<std::vector<std::string>> ListModels() const;
  // App ids in file-name order; empty when the folder is missing.
  std::vector<std::string> ListApps() const;

  // <first root>/models, or "" without roots.
  std::string ExternalModelDir() const;
  // Writes m as <first root>/models/<sanitised id, or name when id is blank>.json.
  base::Status SaveExternalModelManifest(std::string_view id, const ModelManifest& m) const;
  // Every external manifest, root by root, in file-name order.
  base::Result<std::vector<ModelManifest>> ListExternalModelManifests() const;
  // Removes the first external file whose manifest carries exactly this name;
  // true when one was removed.
  base::Result<bool> DeleteExternalModelManifestByName(std::string_view name) const;
  // Adds the "chat" scenario to imported general chat models that lack it,
  // rewriting their files; unreadable files are skipped.
  base::Status MigrateImportedModelScenarios() const;

  struct ExternalLookup {
    ModelManifest manifest;
    bool found = false;
  };
  // The first root's <sanitised id>.json that exists, normalised.
  base::Result<ExternalLookup> loadExternalModelManifestByID(std::string_view id) const;

 private:
  std::vector<const base::EmbeddedTree*> trees_;
  std::vector<std::string> roots_;
};

// NewManifestLoader(roots): the loader over the compiled-in tree.
Loader NewManifestLoader(std::vector<std::string> external_roots);

// The file stem for an external id: trimmed; every character but ASCII
// letters, digits, "-", "." and "_" becomes "_"; leading and trailing ".",
// "_" and "-" stripped.
std::string sanitizeManifestFileName(std::string_view s);

}  // namespace brindell::manifest
