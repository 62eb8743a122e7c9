// The message box the program draws itself: a window of its own, text in the font the game
// installs (plat_dialog_set_font), sized to the display, answering Return, Escape, the arrows and
// Tab, the pointer and the end signals. Needs nothing of the desktop but the display itself.
#pragma once
#include "platform/dialog.h"

#include <string>
#include <vector>

// The laid-out box: its size and the lines of text, wrapped to the width the display allows and
// cut (the last line ending in "...") to the height it allows.
struct box_layout {
    int scale = 1;  // pixels per font pixel
    int width = 0, height = 0;
    std::vector<std::string> lines;
    bool cut = false;  // text was left out to fit
};

// Lays out `text` under `caption` with these button labels for a display of `screen_w` x
// `screen_h` usable pixels. Without an installed font: an empty layout.
box_layout box_lay_out(const std::string& caption, const std::string& text, const std::vector<std::string>& buttons,
                       int screen_w, int screen_h);

// Shows the box and waits for its answer: the answer of the button taken, -1 when no box could be
// shown (no display, no font) or an end signal arrived, -2 when it was closed by its close button.
// `escape` is the index of the button Escape takes; Return takes the focused one (the first at
// the start).
int box_show_drawn(const plat_box_record& r, const std::vector<int>& answers, int escape);
