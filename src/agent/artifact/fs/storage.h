// The object storage under the file-system artifact store: named objects of
// bytes plus a content type, names being "/"-separated paths. The store
// itself keeps to this interface, so tests can hand it a storage of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::agent::artifact::fs {

// The store's fixed errors, compared by identity (base::Is) also when wrapped.
const base::Error& ErrNotFound();       // "not found"
const base::Error& ErrInvalidConfig();  // "invalid filesystem config"
// An object of that name exists already; a put never replaces one.
const base::Error& ErrExists();  // "object already exists"

struct Object {
  std::string data;
  std::string content_type;
};

class storage {
 public:
  virtual ~storage() = default;
  // Creates the object whole or not at all; ErrExists when the name is taken.
  virtual base::Status PutObject(const base::Context& ctx, const std::string& name, std::string_view data,
                                 const std::string& content_type) = 0;
  // ErrNotFound when there is no such object.
  virtual base::Result<Object> GetObject(const base::Context& ctx, const std::string& name) = 0;
  // The names of the objects and folders directly under prefix, sorted; ErrNotFound for a missing prefix.
  virtual base::Result<std::vector<std::string>> ListObjects(const base::Context& ctx, const std::string& prefix) = 0;
  // Removes each object in order; a missing one is no error.
  virtual base::Status DeleteObjects(const base::Context& ctx, const std::vector<std::string>& names) = 0;
};

// The storage of plain folders under root: an object is a folder holding the
// files "data" and "content_type". Fails on an empty root.
base::Result<std::shared_ptr<storage>> newFSClient(const std::string& root);

}  // namespace brindell::agent::artifact::fs
