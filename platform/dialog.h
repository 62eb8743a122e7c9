// Message boxes and the browser. With a display a box is a window the program draws itself in the
// font installed by plat_dialog_set_font (an SDL message box when none is installed); headless (no display,
// SDL's dummy or offscreen video driver, or $MURKDEPTH_DIALOG_LOG set) it is written to stderr and
// the capture log and answers with the configured answer. Every box is also captured.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Style bits, as the game's callers combine them.
enum : unsigned {
    PLAT_MB_OK = 0x0,
    PLAT_MB_YESNO = 0x4,
    PLAT_MB_ICONERROR = 0x10,
    PLAT_MB_ICONWARNING = 0x30,
    PLAT_MB_ICONINFO = 0x40,
    PLAT_MB_SYSTEMMODAL = 0x1000,
    PLAT_MB_TASKMODAL = 0x2000,
    PLAT_MB_SETFOREGROUND = 0x10000,
};

// Answers.
enum : int { PLAT_ID_OK = 1, PLAT_ID_CANCEL = 2, PLAT_ID_YES = 6, PLAT_ID_NO = 7 };

// Shows a box and returns the answer (headless: the configured answer, PLAT_ID_OK by default;
// a Yes/No box answers Yes for OK). An end signal (SIGTERM, SIGINT, SIGHUP) while it is up ends
// it and its process, and a box closed by its close button asks for the end (plat_end_request);
// either way it gives the configured answer, and once the end was asked for no box is shown.
int plat_message_box(const char* caption, const char* text, unsigned style);

// A button of a box with buttons of its own: the answer it gives and its label.
struct plat_box_button {
    int answer;
    const char* text;
};

// Shows a box with these buttons, left to right, the first one taking Return and Escape, and
// returns the answer of the one pressed (only the icon bits of `style` count). Headless: the
// configured answer when one of the buttons gives it, else the first button's. Without buttons
// it is a plain OK box.
int plat_message_box_buttons(const char* caption, const char* text, unsigned style, const plat_box_button* buttons,
                             int count);

// Opens an address in the user's browser with xdg-open (the address is one argument, no shell).
// Headless it is only recorded. False when the browser could not be started.
bool plat_open_url(const char* url);

// One shown box or opened address, as the capture log keeps it (an address has the caption "open").
struct plat_box_record {
    std::string caption;
    std::string text;
    unsigned style;
    std::vector<std::string> buttons;  // the labels, left to right (none for an address)
};

// Test control: what was shown since the last clear, and the answer of the next boxes.
const std::vector<plat_box_record>& plat_dialog_captured();
void plat_dialog_clear();
void plat_dialog_set_answer(int answer);
// Shows boxes through `show` instead of SDL, also headless (nullptr: SDL again): the answer,
// -1 when no box could be shown, -2 when it was closed by its close button.
void plat_dialog_set_shower(int (*show)(const plat_box_record&));
bool plat_dialog_headless();

// The font boxes draw their text in: glyphs as runs of set pixels in a cell `height` rows high.
struct plat_glyph_run {
    uint8_t row, col, len;
};
struct plat_box_font {
    int height;         // rows of a cell
    int space_advance;  // pixels
    // The runs and advance (pixels) of a code from 0x21 to 0x7E; false for any other code.
    bool (*glyph)(int code, const plat_glyph_run** runs, int* count, int* advance);
};
// Installs the font (nullptr: none, boxes are SDL's again).
void plat_dialog_set_font(const plat_box_font* font);
const plat_box_font* plat_dialog_font();
