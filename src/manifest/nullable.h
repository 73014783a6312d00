// Nullable<C>: a list or map field that remembers whether it was ever given a
// value, so that a manifest read with "[]" is written back as "[]" and one
// that never had the field is written as null. Used by the manifest records.
#pragma once

#include <utility>

namespace brindell::manifest {

template <typename C>
class Nullable : public C {
 public:
  using C::C;
  Nullable() = default;
  Nullable(const C& c) : C(c), present_(true) {}        // NOLINT: implicit on purpose
  Nullable(C&& c) : C(std::move(c)), present_(true) {}  // NOLINT: implicit on purpose

  // True iff the field is empty and was never set: it is written as null.
  bool IsNull() const { return !present_ && this->empty(); }
  // Marks an empty value as present, so that it is written as [] or {}.
  void MarkPresent(bool present = true) { present_ = present; }

  friend bool operator==(const Nullable& a, const Nullable& b) {
    return static_cast<const C&>(a) == static_cast<const C&>(b) && a.IsNull() == b.IsNull();
  }

 private:
  bool present_ = false;
};

}  // namespace brindell::manifest
