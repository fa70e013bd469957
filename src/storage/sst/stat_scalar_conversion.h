// File: storage/sst/stat_scalar_conversion.h
//
// Conversions between PredicateScalar (the pruning and row-test constant)
// and StatScalar (the manifest's statistics value). The kinds correspond
// one to one, in order; Bytes is StatScalar's Binary. Pure functions.
#pragma once

#include "storage/manifest/table_stats.h"
#include "storage/sst/property_predicate.h"

namespace velkor::storage {

StatScalar to_stat_scalar(const PredicateScalar& scalar);
PredicateScalar to_predicate_scalar(const StatScalar& scalar);

}  // namespace velkor::storage
