// Records the sounds screens ask for while alive, through the screen sound recorder
// (shell/sound.h). One log at a time.
#pragma once
#include "shell/sound.h"

#include <cstdint>
#include <utility>
#include <vector>

class screen_sound_log {
public:
    struct heard {
        sound_screen screen;
        uint32_t id;
        int pane;
    };

    screen_sound_log()
    {
        current() = this;
        screen_sound_recorder_set(record);
    }
    ~screen_sound_log()
    {
        screen_sound_recorder_set(nullptr);
        current() = nullptr;
    }
    screen_sound_log(const screen_sound_log&) = delete;
    screen_sound_log& operator=(const screen_sound_log&) = delete;

    // The sounds of one screen, in order.
    std::vector<uint32_t> of(sound_screen screen) const
    {
        std::vector<uint32_t> ids;
        for (const heard& h : all)
            if (h.screen == screen)
                ids.push_back(h.id);
        return ids;
    }
    // The same with the pane each came from.
    std::vector<std::pair<uint32_t, int>> with_panes(sound_screen screen) const
    {
        std::vector<std::pair<uint32_t, int>> ids;
        for (const heard& h : all)
            if (h.screen == screen)
                ids.push_back({h.id, h.pane});
        return ids;
    }
    void clear() { all.clear(); }

    std::vector<heard> all;

private:
    static screen_sound_log*& current()
    {
        static screen_sound_log* log = nullptr;
        return log;
    }
    static void record(sound_screen screen, uint32_t id, int pane)
    {
        if (current())
            current()->all.push_back({screen, id, pane});
    }
};
