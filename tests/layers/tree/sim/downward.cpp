// The simulation taking a lower layer's header: allowed.
#include "core/core.h"
