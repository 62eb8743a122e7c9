// What the shell calls above itself, in one record the program hands over at start-up
// (app_hooks_install). An unset entry means nobody above, and the shell does without: messages go
// to the default window procedure, the converted pictures need nothing more, the input timer's
// tick skips the step.
#pragma once
#include <cstdint>

struct shell_services_record {
    // The program's window procedure: the pump and the window's destruction send it their
    // messages (shell/window.h).
    intptr_t (*window_proc)(uint32_t message, uintptr_t wparam, intptr_t lparam) = nullptr;
    // Called after images_convert_all converted the pictures (the menus rebuild their fonts).
    void (*images_converted)() = nullptr;
    // The input timer's tick, on its thread (shell/input_timer.h): the world's weapon-selection
    // step, and the network client's send tick (called only while a session is open).
    void (*weapon_select)() = nullptr;
    void (*client_send_tick)() = nullptr;
};
extern shell_services_record shell_services;

// Hands the record over (a copy). Tests set single entries of shell_services.
void shell_services_install(const shell_services_record& services);
