/*
 * Takes a copy of the manifest parts that EquivalentVersionMemo compares and checks a later
 * manifest against that copy, so the memo can compare without holding on to the manifest itself.
 */
#include "storage/read/equivalent_version_memo.h"

namespace velkor::storage {

TableSet TableSet::of(const Manifest& manifest) {
  TableSet set;
  set.paths.reserve(manifest.ssts.size());
  for (const SstDescriptor& table : manifest.ssts) set.paths.push_back(table.path);
  return set;
}

// Compares position by position: kept paths {a, b} against tables {b, a} give false, although the
// set is equal.
bool TableSet::same_as(const Manifest& manifest) const {
  if (manifest.ssts.size() != paths.size()) return false;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (manifest.ssts[i].path != paths[i]) return false;
  }
  return true;
}

PlanningInputs PlanningInputs::of(const Manifest& manifest) {
  return PlanningInputs{manifest.schema, manifest.ssts, manifest.label_dict, manifest.vector_indexes,
                        manifest.text_indexes};
}

bool PlanningInputs::same_as(const Manifest& manifest) const {
  return schema == manifest.schema && ssts == manifest.ssts && label_dict == manifest.label_dict &&
         vector_indexes == manifest.vector_indexes && text_indexes == manifest.text_indexes;
}

}  // namespace velkor::storage
