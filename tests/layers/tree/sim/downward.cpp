// The simulation taking a lower layer's header: allowed.
#include "engine/core/core.h"
