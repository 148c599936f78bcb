#include "http/deploy_lock.hpp"

namespace tovek::http {

rt::AsyncMutex& DEPLOY_LOCK() {
  // Never destroyed: a request may still hold or wait for it while the process ends.
  static auto* lock = new rt::AsyncMutex();
  return *lock;
}

}  // namespace tovek::http
