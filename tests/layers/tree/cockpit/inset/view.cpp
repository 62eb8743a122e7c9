// A file in a library's subfolder that reaches up into the front end.
#include "frontend/menu.h"
