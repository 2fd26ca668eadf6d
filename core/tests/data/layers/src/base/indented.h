#if defined(X)
#  include "run/run.h"
#endif
