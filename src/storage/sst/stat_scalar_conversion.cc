/*
 * Converts scalars between predicates and table statistics by casting the kind and copying every
 * payload field, with byte values moving between the string and the separate bytes member.
 */
#include "storage/sst/stat_scalar_conversion.h"

namespace velkor::storage {

// Both casts below rely on equal numbering; an enumerator inserted earlier in just one enum breaks
// the build here.
static_assert(static_cast<int>(PredicateScalar::Kind::kTimestamp) ==
              static_cast<int>(StatScalar::Type::kTimestampMicrosUtc));

StatScalar to_stat_scalar(const PredicateScalar& s) {
  StatScalar out;
  out.type = static_cast<StatScalar::Type>(s.kind);
  out.flag = s.b;
  out.integer = s.i;
  out.real = s.f;
  if (s.kind == PredicateScalar::Kind::kBytes) {
    out.bytes.assign(s.s.begin(), s.s.end());
  } else {
    out.text = s.s;
  }
  return out;
}

PredicateScalar to_predicate_scalar(const StatScalar& s) {
  PredicateScalar out;
  out.kind = static_cast<PredicateScalar::Kind>(s.type);
  out.b = s.flag;
  out.i = s.integer;
  out.f = s.real;
  if (s.type == StatScalar::Type::kBinary) {
    out.s.assign(s.bytes.begin(), s.bytes.end());
  } else {
    out.s = s.text;
  }
  return out;
}

}  // namespace velkor::storage
