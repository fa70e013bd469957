/*
 * Builds node values for an expansion's distinct partners that hold only the properties the query
 * reads. The names are worked out from the plan first; a read then fetches them column by column
 * for a list of ids and fills the values, and lookups by id follow. With tests given, the tested
 * properties are read first and the remaining ones only for the partners that pass. Both ways
 * leave the same three structures: an id leads to its position in the list, the position to a
 * slot, and the slot to a value.
 */
#include "query/exec/walker/partner_values.h"

#include <algorithm>
#include <utility>

#include "core/profile.h"
#include "storage/read/partner_properties.h"

namespace velkor::query::walker {

// No result means the partners need whole values. An empty list is different: no property is read,
// and id and labels are enough.
std::optional<std::vector<std::string>> partner_property_names(const Walker& w, const plan::Expand& op) {
  const passes::RequiredProperties* required = w.required_properties();
  if (required == nullptr || op.target_bound || op.path_variable || op.range || !op.target_properties.empty()) {
    return std::nullopt;
  }
  // A name the map does not hold is read by nothing the map saw (a
  // subplan lowered later, say): it keeps whole values.
  auto it = required->find(op.target);
  if (it == required->end() || it->second.needs_all) return std::nullopt;
  return std::vector<std::string>(it->second.properties.begin(), it->second.properties.end());
}

namespace {

// Each distinct label set is converted once, in the order of the source, because the nodes refer
// to their set by its index.
std::vector<core::LabelSet> label_sets_of(const storage::PartnerProperties& nodes) {
  std::vector<core::LabelSet> sets;
  sets.reserve(nodes.label_sets.size());
  for (const auto& set : nodes.label_sets) sets.emplace_back(set.begin(), set.end());
  return sets;
}

}  // namespace

// The members change only after the fetch has succeeded, so a failed read leaves the earlier
// values in place. A successful one replaces them, and pointers that find() gave before no longer
// hold.
std::optional<ExecError> PartnerValues::read(const storage::Snapshot& snapshot, std::optional<std::string_view> label,
                                             const std::vector<core::NodeId>& ascending,
                                             const std::vector<std::string>& names, const PropertyTestSet* tests,
                                             storage::TypedColumnMemo* memo) {
  core::profile::record("walker::partner_values.read", 0);
  if (tests != nullptr) return read_tested(snapshot, label, ascending, names, *tests, memo);
  auto read = storage::fetch_partner_properties(snapshot, label, ascending, names, memo);
  if (!read.ok()) return from_storage(read.error());
  const storage::PartnerProperties& nodes = read.value();
  std::vector<core::LabelSet> label_sets = label_sets_of(nodes);
  values_.clear();
  values_.reserve(ascending.size());
  // Slots count from 1, and 0 means no value. For three ids of which the second is not held, the
  // slots become 1, 0, 2 while `values_` has two entries.
  slot_.assign(ascending.size(), 0);
  positions_ = core::IdIndex();
  positions_.reserve(ascending.size());
  for (size_t k = 0; k < ascending.size(); ++k) {
    positions_.insert(ascending[k], static_cast<uint32_t>(k));
    if (nodes.held[k] == 0) continue;
    core::NodeValue& node = values_.emplace_back();
    slot_[k] = static_cast<uint32_t>(values_.size());
    node.id = ascending[k];
    node.labels = label_sets[nodes.label_set[k]];
    // The names come from an ordered set: each is appended in place.
    for (size_t i = 0; i < names.size(); ++i) {
      // A property the node lacks is left out of the map instead of being stored as null.
      if (const core::PropertyValue* value = nodes.value(i, k)) {
        node.properties.emplace_hint(node.properties.end(), names[i], runtime_from_property(*value));
      }
    }
  }
  return std::nullopt;
}

// A partner that fails the tests keeps slot 0, just like one the snapshot does not hold, so find()
// gives null for both.
std::optional<ExecError> PartnerValues::read_tested(const storage::Snapshot& snapshot,
                                                    std::optional<std::string_view> label,
                                                    const std::vector<core::NodeId>& ascending,
                                                    const std::vector<std::string>& names,
                                                    const PropertyTestSet& tests, storage::TypedColumnMemo* memo) {
  core::profile::record("walker::partner_values.tested", 0);
  // The tested properties of every partner: a narrow read (a column of
  // small numbers, often), tested once per distinct partner.
  auto tested = storage::fetch_partner_properties(snapshot, label, ascending, tests.names, memo);
  if (!tested.ok()) return from_storage(tested.error());
  const storage::PartnerProperties& first = tested.value();
  std::vector<core::NodeId> passing;
  std::vector<uint32_t> passing_at;  // per passing partner, its position in `ascending`
  std::vector<const core::PropertyValue*> values(tests.names.size());
  for (size_t k = 0; k < ascending.size(); ++k) {
    if (first.held[k] == 0) continue;
    // The values are handed over in the order of `tests.names`, null where the partner lacks the
    // property.
    for (size_t i = 0; i < values.size(); ++i) values[i] = first.value(i, k);
    if (!tests.passes(values)) continue;
    passing.push_back(ascending[k]);
    passing_at.push_back(static_cast<uint32_t>(k));
  }
  // The other properties only for those that pass, which are often few.
  std::vector<std::string> rest;
  // For names age, city, name with only city tested, `rest` becomes age, name and the sources are
  // (false, 0), (true, 0), (false, 1).
  std::vector<std::pair<bool, size_t>> sources;  // per name: (read with the tests, its column)
  for (const std::string& name : names) {
    auto it = std::find(tests.names.begin(), tests.names.end(), name);
    if (it != tests.names.end()) {
      sources.emplace_back(true, static_cast<size_t>(it - tests.names.begin()));
    } else {
      sources.emplace_back(false, rest.size());
      rest.push_back(name);
    }
  }
  storage::PartnerProperties second;
  // Skipped when the tests already read every name or nobody passed; `second` then stays empty and
  // must not be indexed.
  if (!rest.empty() && !passing.empty()) {
    auto read = storage::fetch_partner_properties(snapshot, label, passing, rest, memo);
    if (!read.ok()) return from_storage(read.error());
    second = std::move(read).value();
  }
  std::vector<core::LabelSet> label_sets = label_sets_of(first);
  values_.clear();
  values_.reserve(passing.size());
  slot_.assign(ascending.size(), 0);
  positions_ = core::IdIndex();
  positions_.reserve(ascending.size());
  for (size_t k = 0; k < ascending.size(); ++k) positions_.insert(ascending[k], static_cast<uint32_t>(k));
  for (size_t j = 0; j < passing.size(); ++j) {
    // Both reads are of one snapshot: a partner held by one is by the other.
    if (!rest.empty() && second.held[j] == 0) continue;
    const uint32_t k = passing_at[j];
    core::NodeValue& node = values_.emplace_back();
    slot_[k] = static_cast<uint32_t>(values_.size());
    node.id = ascending[k];
    node.labels = label_sets[first.label_set[k]];
    for (size_t i = 0; i < names.size(); ++i) {
      const auto [with_tests, column] = sources[i];
      // The first read is indexed by position in `ascending`, the second by position in `passing`.
      // If the partners at 1 and 4 pass, the latter has its tested values at 4 and the others at
      // 1.
      const core::PropertyValue* value = with_tests ? first.value(column, k) : second.value(column, j);
      if (value != nullptr) node.properties.emplace_hint(node.properties.end(), names[i], runtime_from_property(*value));
    }
  }
  return std::nullopt;
}

const core::NodeValue* PartnerValues::find(const core::NodeId& id) const {
  const uint32_t at = positions_.find(id);
  // An id outside the list has no position, which must be ruled out before `slot_` is indexed.
  if (at == core::IdIndex::kMissing || slot_[at] == 0) return nullptr;
  return &values_[slot_[at] - 1];
}

}  // namespace velkor::query::walker
