/*
 * Maps key codes to the names shown for them. The position in the table is the code itself, with
 * each row comment giving the code of the first name below it, so 0x1C is the thirteenth name
 * after 0x10, "enter". Codes without a name hold "---" to keep later names in place; adding or
 * dropping an entry would shift every name after it. The last entry is 0xDD, "apps".
 */
#include "shell/key_names.h"

// Names use only characters the menu fonts can draw where the key is bindable ("equals",
// "backslash", "num mul"); the fixed keys keep their symbols.
const char* const key_name_table[] = {
    // 0x00
    "---", "esc", "1", "2", "3", "4", "5", "6",
    "7", "8", "9", "0", "-", "equals", "backspace", "tab",
    // 0x10
    "q", "w", "e", "r", "t", "y", "u", "i",
    "o", "p", "[", "]", "enter", "l-ctrl", "a", "s",
    // 0x20
    "d", "f", "g", "h", "j", "k", "l", ";",
    "'", "grave", "l-shift", "backslash", "z", "x", "c", "v",
    // 0x30
    "b", "n", "m", ",", ".", "/", "r-shift", "num mul",
    "l-alt", "space", "caps lock", "f1", "f2", "f3", "f4", "f5",
    // 0x40
    "f6", "f7", "f8", "f9", "f10", "num lock", "scroll lock", "num 7",
    "num 8", "num 9", "num -", "num 4", "num 5", "num 6", "num +", "num 1",
    // 0x50
    "num 2", "num 3", "num 0", "num .", "---", "---", "oem-102", "f11",
    "f12", "---", "---", "---", "---", "---", "---", "---",
    // 0x60
    "---", "---", "---", "---", "f13", "f14", "f15", "---",
    "---", "---", "---", "---", "---", "---", "---", "---",
    // 0x70
    "kana", "---", "---", "abnt-c1", "---", "---", "---", "---",
    "---", "convert", "---", "noconvert", "---", "yen", "abnt-c2", "---",
    // 0x80
    "---", "---", "---", "---", "---", "---", "---", "---",
    "---", "---", "---", "---", "---", "num equals", "---", "---",
    // 0x90
    "prev track", "at", ":", "_", "kanji", "stop", "ax", "unlabeled",
    "---", "next track", "---", "---", "num enter", "r-ctrl", "---", "---",
    // 0xA0
    "mute", "calculator", "play", "---", "media stop", "---", "---", "---",
    "---", "---", "---", "---", "---", "---", "volume down", "---",
    // 0xB0
    "volume up", "---", "web home", "num comma", "---", "num /", "---", "print",
    "r-alt", "---", "---", "---", "---", "---", "---", "---",
    // 0xC0
    "---", "---", "---", "---", "---", "pause", "---", "home",
    "up", "pgup", "---", "left", "---", "right", "---", "end",
    // 0xD0
    "down", "pgdn", "insert", "delete", "---", "---", "---", "---",
    "---", "---", "---", "l-win", "r-win", "apps",
};

// The unsigned comparison is the only bound on the index, so a negative number passed in converts
// to a large code and gets "---" too. The result is a string literal that lives as long as the
// program: callers must neither free nor change it.
const char* key_name(uint32_t code) { return code < uint32_t(KEY_NAME_COUNT) ? key_name_table[code] : "---"; }
