// The shell's window, video, settings, command-line and outside-library entries that the start-up
// sequence and the main loop call.
#pragma once
#include "shell/cmdline.h"
#include "shell/dlls.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "shell/window.h"
