/*
 * Runs the closer at most once; later calls return a default-constructed Status.
 */
#include "zul/zulNet/RwcConn.h"

namespace zulNet {

zulErr::Status RwcOverConn::Close() {
  zulErr::Status result;
  std::call_once(closeOnce_, [&] {
    if (closer_) result = closer_();
  });
  return result;
}

}  // namespace zulNet
