#include "store/domain_store.h"

namespace dbupdate::store {

std::expected<std::unique_ptr<DomainStore>, Error> DomainStore::open(std::string_view) {
  return std::unexpected(Error{"the MySQL domain store is not available in this build"});
}

}  // namespace dbupdate::store
