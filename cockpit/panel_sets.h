// The cockpit's panel picture sets (one per cockpit prefix: ES, EF, EH): the pictures each loads
// and their file names, the console keys' pages and the consoles' start pages and places, the
// meters' rows. The cockpit draws from them; the data generator and the tests read them here.
#pragma once
#include "cockpit/cockpit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct console_slot {
    console_page_id page;  // none: the key does nothing
    int32_t frame;         // the console frame picture lit for the page
    int32_t console;
};

struct console_start {
    console_page_id page;
    int32_t frame, x, y;
};

struct panel_set {
    const char* prefix;       // "ES", "EF", "EH"
    const char* panel;        // picture 0's name after the prefix
    int32_t console_count;    // console pictures: console_count x pages, each lit then " back"
    int32_t pages;
    const char* extra;        // the picture after the console pictures, or nullptr
    int32_t count;
    console_slot slots[12];   // by function key F1-F12
    console_start start[3];
    int32_t meters[3];        // speed, damage, energy rows
    int32_t auto_camera_console;
};

namespace panel_pages {
constexpr console_page_id NONE = CONSOLE_PAGE_NONE, MAP = CONSOLE_PAGE_TERRAIN_MAP, SCOPE = CONSOLE_PAGE_SCOPE,
                          HOLD = CONSOLE_PAGE_HOLD, CAMERA = CONSOLE_PAGE_CAMERA, MESSAGES = CONSOLE_PAGE_MESSAGES;

inline constexpr panel_set PANEL_SET_ES = {
    "ES", "Cockpit", 1, 5, nullptr, 32,
    {{MAP, 22, 0}, {SCOPE, 24, 0}, {HOLD, 26, 0}, {CAMERA, 28, 0}, {MESSAGES, 30, 0}, {NONE, 0, 0},
     {NONE, 0, 0}, {NONE, 0, 0}, {NONE, 0, 0}, {NONE, 0, 0}, {NONE, 0, 0}, {NONE, 0, 0}},
    {{MAP, 22, 224, 336}, {NONE, 0, 0, 0}, {NONE, 0, 0, 0}},
    {59, 59, 59}, 0,
};
inline constexpr panel_set PANEL_SET_EF = {
    "EF", "Cockpit 1", 2, 5, "Cockpit 2", 43,
    {{MAP, 22, 0}, {SCOPE, 24, 0}, {HOLD, 26, 0}, {CAMERA, 28, 0}, {MESSAGES, 30, 0}, {NONE, 0, 0},
     {MAP, 32, 1}, {SCOPE, 34, 1}, {HOLD, 36, 1}, {CAMERA, 38, 1}, {MESSAGES, 40, 1}, {NONE, 0, 1}},
    {{MAP, 22, 112, 337}, {SCOPE, 34, 402, 337}, {NONE, 0, 0, 0}},
    {76, 76, 76}, 1,
};
inline constexpr panel_set PANEL_SET_EH = {
    "EH", "Cockpit", 3, 4, nullptr, 46,
    {{MAP, 22, 0}, {SCOPE, 24, 0}, {HOLD, 26, 0}, {MESSAGES, 28, 0}, {MAP, 30, 1}, {SCOPE, 32, 1},
     {HOLD, 34, 1}, {MESSAGES, 36, 1}, {MAP, 38, 2}, {SCOPE, 40, 2}, {HOLD, 42, 2}, {CAMERA, 44, 2}},
    {{MAP, 22, 24, 341}, {SCOPE, 32, 194, 341}, {CAMERA, 44, 362, 341}},
    {207, 93, 108}, 2,
};
} // namespace panel_pages
using panel_pages::PANEL_SET_ES, panel_pages::PANEL_SET_EF, panel_pages::PANEL_SET_EH;
// Every set, in the order of their prefixes' kinds' first use (ES, EF, EH).
inline constexpr const panel_set* panel_sets[3] = {&PANEL_SET_ES, &PANEL_SET_EF, &PANEL_SET_EH};

// A set's key rows and start pages name real pages, each with a lit / " back" pair among its
// console's pictures (`pages` pairs per console from picture 22 on), and the picture count covers
// the console pictures and the extra one.
constexpr bool set_consistent(const panel_set& set)
{
    const int32_t console_end = 22 + 2 * set.console_count * set.pages;
    if (set.count != console_end + (set.extra ? 1 : 0))
        return false;
    auto shown = [&](console_page_id page, int32_t frame, int32_t console) {
        const int32_t first = 22 + 2 * set.pages * console;
        return page == CONSOLE_PAGE_NONE || (page > CONSOLE_PAGE_NONE && page < CONSOLE_PAGES && console >= 0 &&
                                             console < set.console_count && frame >= first &&
                                             frame < first + 2 * set.pages && frame % 2 == 0);
    };
    for (const console_slot& s : set.slots)
        if (!shown(s.page, s.frame, s.console))
            return false;
    for (int c = 0; c < 3; ++c)
        if (!shown(set.start[c].page, set.start[c].frame, c))
            return false;
    return true;
}
static_assert(set_consistent(PANEL_SET_ES) && set_consistent(PANEL_SET_EF) && set_consistent(PANEL_SET_EH));

// Names of pictures 1 to 21 after the prefix: the Border, then lit / " back" pairs.
inline constexpr const char* PANEL_PAIR_NAMES[10] = {
    "Meter Speed",  "Meter Damage",      "Meter Energy", "Meter Speed Reverse", "Button Engine",
    "Button Sonar", "Button Comm", "Button Headlights", "Sign Docking",        "Sign Mission",
};

// The set a cockpit kind shows; nullptr for a kind without one.
constexpr const panel_set* panel_set_of_kind(int32_t kind)
{
    switch (kind) {
    case 1: return &PANEL_SET_EF;
    case 3: return &PANEL_SET_EH;
    case -1:
    case 0:
    case 2: return &PANEL_SET_ES;
    default: return nullptr;
    }
}

// The file name of picture `index` of a set.
inline void panel_file_name(const panel_set& set, int32_t index, char* out, size_t size)
{
    const int32_t console_end = 22 + 2 * set.console_count * set.pages;
    if (index == 0) {
        std::snprintf(out, size, "%s %s.lcb", set.prefix, set.panel);
    } else if (index == 1) {
        std::snprintf(out, size, "%s Border.lcb", set.prefix);
    } else if (index < 22) {
        std::snprintf(out, size, "%s %s%s.lcb", set.prefix, PANEL_PAIR_NAMES[(index - 2) / 2], (index & 1) ? " back" : "");
    } else if (index < console_end) {
        int32_t k = (index - 22) / 2;
        std::snprintf(out, size, "%s Console %d-%d%s.lcb", set.prefix, k / set.pages + 1, k % set.pages + 1,
                      (index & 1) ? " back" : "");
    } else {
        std::snprintf(out, size, "%s %s.lcb", set.prefix, set.extra ? set.extra : "");
    }
}
