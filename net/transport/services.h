// What the network layer calls above itself, in one record the program hands over at start-up
// (the game: app_hooks_install; mdbot sets the entries it has). The message log also takes the
// client's notices (net/transport/client.cpp).
#pragma once
#include <cstdint>

// The chat line's (net/transport/records.h). Unset: no log, menus hidden, no
// escape swallow, the chat key never down, no typed characters, nothing drawn.
struct chat_services_record {
    void (*message_log_add)(const char* text) = nullptr;
    bool (*menu_visible)() = nullptr;
    // The menus' escape-swallow flag (the Esc that ended the line is not the menus').
    void (*escape_swallow)() = nullptr;
    // The bound chat key is held.
    bool (*chat_key_down)() = nullptr;
    // Typed-character capture: whether it is on, turning it on or off (off discards unread
    // characters), and the next typed character (0 when none).
    bool (*capturing)() = nullptr;
    void (*capture)(bool on) = nullptr;
    char (*next_char)() = nullptr;
    // The player is typing a chat line (the controls ignore the keys meanwhile).
    void (*typing)(bool on) = nullptr;
    // Draws the own line at the top-left corner of this frame and asks for a repaint.
    void (*draw_line)(const char* text) = nullptr;
};

// The session's start and stop (net/transport/session.h). Unset ones are skipped or take the
// stated default.
struct session_services_record {
    // Level assets for the join (unset: render_assets_load(1)); 0 fails the join.
    int (*level_load)() = nullptr;
    // Empties the message log (message_log_add(NULL)).
    void (*message_log_clear)() = nullptr;
    // The main loop chooses its screen again (screen_mode = 0).
    void (*screen_mode_reset)() = nullptr;
    // Entry n (counted from 1) of the menus' deathmatch stage levels; a negative value when n is
    // out of range (unset: current_level is left as it is).
    int32_t (*deathmatch_level)(int32_t n) = nullptr;
    // Writes the player's settings (settings_save(3)) at every start and stop (unset: not written).
    void (*player_settings_save)() = nullptr;
    // Called on the starting (main) thread about every poll while the start waits: the kit's
    // connect and every phase of the join handshake. The game presents its picture and reads Esc
    // here, a bot its bounds; false cancels the start ("cancelled"). Unset: never cancelled.
    bool (*wait_step)() = nullptr;
};

struct net_services_record {
    chat_services_record chat;
    session_services_record session;
};
extern net_services_record net_services;

// Hands the record over (a copy). Tests and mdbot set single entries of net_services.
void net_services_install(const net_services_record& services);
