/*
 * Adds the "Global\\" prefix unless the name already begins with it, compared case-sensitively.
 */
#include "zul/zulProcessMutex/zulProcessMutex.h"

#include "zulSettings/Settings.h"

namespace zulProcessMutex {

std::string WithGlobalPrefix(std::string name) {
  if (name.compare(0, kGlobalPrefix.size(), kGlobalPrefix) == 0) return name;
  return std::string(kGlobalPrefix) + name;
}

}  // namespace zulProcessMutex
