// Virtual joysticks for the input tests.
#pragma once
#include <SDL.h>

#include <cstdint>

// Attaches a virtual joystick (6 axes, 32 buttons, 1 hat) and opens a handle to drive it.
struct virtual_joystick {
    int device = -1;
    SDL_Joystick* joy = nullptr;
    bool subsystem = false;

    // `pad`: a device of the game-controller kind, which SDL maps to the standard layout (buttons
    // A, B, X, Y, back, guide, start, the stick clicks, the shoulders, the dpad; axes left x/y,
    // right x/y, the triggers); else a plain joystick.
    bool attach(int axes = 6, int buttons = 32, int hats = 1, bool pad = false)
    {
        if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0)
            return false;
        subsystem = true;
        device = SDL_JoystickAttachVirtual(pad ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_FLIGHT_STICK,
                                           axes, buttons, hats);
        if (device < 0)
            return false;
        joy = SDL_JoystickOpen(device);
        return joy != nullptr;
    }
    void axis(int a, int16_t v) { SDL_JoystickSetVirtualAxis(joy, a, v); }
    void button(int b, bool down) { SDL_JoystickSetVirtualButton(joy, b, down ? 1 : 0); }
    void hat(uint8_t v) { SDL_JoystickSetVirtualHat(joy, 0, v); }
    void reset()
    {
        for (int a = 0; a < 6; ++a)
            axis(a, 0);
        for (int b = 0; b < 32; ++b)
            button(b, false);
        hat(SDL_HAT_CENTERED);
    }
    // Detaches the device wherever it now is in the device list (detaching another one moves
    // it) and ends the joystick subsystem use that attach began.
    void detach()
    {
        if (joy) {
            const SDL_JoystickID id = SDL_JoystickInstanceID(joy);
            SDL_JoystickClose(joy);
            joy = nullptr;
            for (int i = 0; i < SDL_NumJoysticks(); ++i)
                if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                    SDL_JoystickDetachVirtual(i);
                    break;
                }
        } else if (device >= 0) {
            SDL_JoystickDetachVirtual(device);
        }
        device = -1;
        if (subsystem)
            SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        subsystem = false;
    }
};
