// The outside libraries bound at run time (Glide, the lobby, the score-report client), the 3dfx
// board query and the exit to the online service's login page.
#pragma once
#include "platform/glide/glide2.h"
#include "system/outside_apis.h"
#include "system/display.h"

// The library files, looked for in the program's folder.
constexpr const char* GLIDE_LIBRARY_FILE = "libglide2x.so";
constexpr const char* LOBBY_LIBRARY_FILE = "libmlobby.so";
constexpr const char* VX_LIBRARY_FILE = "libvxapi.so";

// The export tables lobby_api and vx_api: system/outside_apis.h.

// The module handles (nullptr when absent).
extern void* glide_library;
extern void* lobby_library;
extern void* vx_library;

// The player asked to leave to the online service's login page.
extern bool exit_to_web;
// The end pictures are shown at shutdown.
extern bool show_end_pictures;
// board_found (Glide reports at least one board) is the display state's (system/display.h).

// The login page: a setting of the build.
#ifndef MD_LOGIN_HOST
#define MD_LOGIN_HOST "https://online.velmora.example"
#endif
#ifndef MD_LOGIN_GAME_ID
#define MD_LOGIN_GAME_ID "murkdepth"
#endif

// The message texts of a missing lobby library.
constexpr const char* DLL_MISSING_VXAPI = "Murk Depth couldn't find VXAPI.DLL file. Program execution aborted.";
constexpr const char* DLL_MISSING_MLOBBY = "Murk Depth couldn't find MLOBBY.DLL file. Program execution aborted.";
constexpr const char* DLL_MISSING_BOTH =
    "Murk Depth couldn't find MLOBBY.DLL and VXAPI.DLL files. Program execution aborted.";

// Loads Glide, the lobby and the score client and binds every export. 0 when a loaded library
// lacks an export, or when a network mode lacks a lobby library (after its message box).
int bind_outside_dlls();
// Frees the libraries (score client, lobby, Glide) and clears their tables.
void free_outside_dlls();
// With Glide loaded, asks it for boards and sets board_found. Returns 1.
int detect_3dfx_boards();

// Leaves for the login page: clears show_end_pictures and sets exit_to_web.
void request_exit_to_web();
// The login page's address.
const char* login_page_url();
// Opens the login page in the user's browser.
void launch_login_page();
