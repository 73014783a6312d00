/*
 * Decodes dependency requirements and install actions from YAML nodes and derives the managed
 * toolchain folders from a base path. Each decoder fills a fresh local object and moves it into
 * its target as the last step, so an error leaves the target as it was and a success replaces it
 * whole. A null node is accepted and changes nothing, while any other node that is not a map is an
 * error.
 */
#include "service/work/deps/requirement.h"

#include "base/text/text.h"
#include "service/work/deps/yaml.h"

#include <filesystem>

namespace brindell::service::work::deps {

namespace fs = std::filesystem;

namespace {

base::Status ExpectMap(const YAML::Node& node, std::string_view into) {
  if (!node.IsMap()) return tl::unexpected(UnmarshalError(node, into));
  return base::Ok();
}

// A blank base gives an empty string, so no path relative to the working directory can result. "
// /srv " with "toolchain" and "python" gives "/srv/toolchain/python".
std::string Below(std::string_view base, std::initializer_list<const char*> names) {
  const std::string b(base::TrimSpace(base));
  if (b.empty()) return "";
  fs::path p(b);
  for (const char* n : names) p /= n;
  return p.string();
}

}  // namespace

base::Status DecodePythonPackage(const YAML::Node& node, PythonPackage& out) {
  if (node.IsNull()) return base::Ok();
  if (auto st = ExpectMap(node, "deps.PythonPackage"); !st) return st;
  PythonPackage p;
  // Pairs each YAML key with the member it fills; the pointers lead into the local p, not into
  // out.
  for (auto [key, field] : {std::pair{"module", &p.Module}, {"package", &p.Package}, {"label", &p.Label}}) {
    if (auto st = DecodeString(node, key, *field); !st) return st;
  }
  out = std::move(p);
  return base::Ok();
}

base::Status Requirement::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return base::Ok();
  if (auto st = ExpectMap(node, "deps.Requirement"); !st) return st;
  Requirement r;
  for (auto [key, field] : {std::pair{"bins", &r.Bins}, {"anyBins", &r.AnyBins}, {"env", &r.Env},
                            {"config", &r.Config}, {"packages", &r.Packages}}) {
    if (auto st = DecodeStrings(node, key, *field); !st) return st;
  }
  // Three forms are accepted: a list, a single name or a map. A plain name such as "requests"
  // serves as both Module and Package; a null or blank single value adds nothing.
  const YAML::Node python = node["python"];
  if (python.IsDefined() && python.IsSequence()) {
    for (const auto& item : python) {
      if (item.IsScalar()) {
        r.Python.push_back({.Module = item.Scalar(), .Package = item.Scalar()});
        continue;
      }
      PythonPackage p;
      if (auto st = DecodePythonPackage(item, p); !st) return st;
      r.Python.push_back(std::move(p));
    }
  } else if (python.IsDefined() && python.IsScalar() && ScalarTypeOf(python) != ScalarType::kNull &&
             !base::TrimSpace(python.Scalar()).empty()) {
    r.Python.push_back({.Module = python.Scalar(), .Package = python.Scalar()});
  } else if (python.IsDefined() && python.IsMap()) {
    PythonPackage p;
    if (auto st = DecodePythonPackage(python, p); !st) return st;
    r.Python.push_back(std::move(p));
  }
  *this = std::move(r);
  return base::Ok();
}

base::Status InstallAction::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return base::Ok();
  if (auto st = ExpectMap(node, "deps.InstallAction"); !st) return st;
  InstallAction a;
  for (auto [key, field] : {std::pair{"id", &a.ID}, {"kind", &a.Kind}, {"formula", &a.Formula},
                            {"package", &a.Package}, {"label", &a.Label}, {"tap", &a.Tap}, {"module", &a.Module},
                            {"url", &a.URL}, {"archive", &a.Archive}, {"targetDir", &a.TargetDir}}) {
    if (auto st = DecodeString(node, key, *field); !st) return st;
  }
  // List keys need their own loop, as the pairs of one loop share a single pointer type.
  for (auto [key, field] : {std::pair{"packages", &a.Packages}, {"bins", &a.Bins}, {"os", &a.OS}}) {
    if (auto st = DecodeStrings(node, key, *field); !st) return st;
  }
  if (auto st = DecodeBool(node, "extract", a.Extract); !st) return st;
  if (auto st = DecodeInt(node, "stripComponents", a.StripComponents); !st) return st;
  *this = std::move(a);
  return base::Ok();
}

// The three folders are nested, bin inside python inside toolchain, so their names must change
// together.
std::string ManagedToolchainRoot(std::string_view base) { return Below(base, {"toolchain"}); }
std::string ManagedPythonRoot(std::string_view base) { return Below(base, {"toolchain", "python"}); }
std::string ManagedBinDir(std::string_view base) { return Below(base, {"toolchain", "python", "bin"}); }

}  // namespace brindell::service::work::deps
