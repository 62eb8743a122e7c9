// Our own outside library's source: checked for nothing.
#include "shell/video.h"
