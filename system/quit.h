// The quit request: any layer may ask the main loop to end; the window layer installs how the
// request reaches the message queue.
#pragma once

// Asks the main loop to end with an exit code (through the installed hook).
void post_quit(int exit_code);

// The message queue's side of post_quit; nullptr drops requests (after counting them).
using quit_hook = void (*)(int exit_code);
void quit_hook_set(quit_hook hook);

// Requests made so far and the latest exit code asked for (tests).
int quit_request_count();
int quit_request_code();
