// The cloud hook of open_store_uri: the S3, GCS and Azure back ends built
// from the process environment and the URI's settings.
#include "storage/store/cloud_store_open.h"

#include "storage/store/cloud_settings.h"

namespace velkor::storage {

StoreResult<std::shared_ptr<ObjectStore>> open_cloud_store(const CloudStoreSettings& settings,
                                                           std::shared_ptr<IoPool> /*pool*/) {
  // The cloud stores block on their own HTTP calls; the client's pool is
  // what fans them out, so they keep no reference to it.
  return open_cloud_store_with(settings, process_environment());
}

}  // namespace velkor::storage
