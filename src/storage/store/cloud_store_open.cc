// Placeholder definition of the cloud hook: replaced by the cloud back ends.
#include "storage/store/cloud_store_open.h"

namespace velkor::storage {

StoreResult<std::shared_ptr<ObjectStore>> open_cloud_store(const CloudStoreSettings& settings,
                                                           std::shared_ptr<IoPool> /*pool*/) {
  const char* name = settings.scheme == CloudScheme::kS3    ? "S3"
                     : settings.scheme == CloudScheme::kGcs ? "GCS"
                                                            : "MicrosoftAzure";
  return core::Err(StoreError::generic(name, "this build has no back end for this cloud"));
}

}  // namespace velkor::storage
