// Outside libraries: loaded with dlopen by absolute path from the program's own library folder
// (never the working folder or LD_LIBRARY_PATH), bound by
// plain export names.
#pragma once
#include <string>

#include "platform/files.h"  // plat_program_dir

// The folder libraries are loaded from: the install's private library folder relative to the
// program's folder when it exists, else the program's folder, unless a test set another one.
std::string plat_dll_dir();
// Test hook: load libraries from `folder` (nullptr: the program's folder again).
void plat_dll_set_dir(const char* folder);

// Loads `file_name` (a plain name such as "libmlobby.so") from plat_dll_dir(); nullptr when it
// is absent or cannot be loaded.
void* plat_dll_open(const char* file_name);
// An export by name; nullptr when missing.
void* plat_dll_symbol(void* library, const char* name);
void plat_dll_close(void* library);
