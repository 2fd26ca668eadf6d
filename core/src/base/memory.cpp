#include "base/memory.h"

#include <malloc.h>

namespace tovo {

void keep_freed_memory() {
  // Fixed values also end glibc's own adjustment of both thresholds.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

}  // namespace tovo
