// Typed characters for text entry (the chat line and the menus' text fields).
#pragma once

// While capture is on, the message pump turns key presses into characters for the ring.
extern bool char_capture;

void char_capture_on();
// Clears capture and discards unread characters.
void char_capture_off();
// The next typed character, or 0 when none is waiting.
char char_ring_get();
// Stores a typed character; dropped when the ring already holds 31.
void char_ring_put(char c);
