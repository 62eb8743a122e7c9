// The span library, a leaf, reaching up into the engine core by a header.
#include "core/core.h"
