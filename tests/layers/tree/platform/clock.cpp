// A platform file that reaches up into the shell's services.
#include "shell/video.h"
