#include "platform/dialog.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>

extern char** environ;

namespace {
std::mutex box_lock;
std::vector<plat_box_record> captured;
int answer = PLAT_ID_OK;

// $MURKDEPTH_DIALOG_LOG names a file that receives every box, for tests of whole runs.
void append_to_log_file(const plat_box_record& r)
{
    const char* path = std::getenv("MURKDEPTH_DIALOG_LOG");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "[%s] %s\n", r.caption.c_str(), r.text.c_str());
        std::fclose(f);
    }
}

void capture(const plat_box_record& r)
{
    std::fprintf(stderr, "[%s] %s\n", r.caption.c_str(), r.text.c_str());
    std::lock_guard<std::mutex> g(box_lock);
    append_to_log_file(r);
    captured.push_back(r);
}

bool env_set(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

int show_sdl_box(const plat_box_record& r)
{
    Uint32 flags = SDL_MESSAGEBOX_INFORMATION;
    if ((r.style & 0xF0) == PLAT_MB_ICONERROR)
        flags = SDL_MESSAGEBOX_ERROR;
    else if ((r.style & 0xF0) == PLAT_MB_ICONWARNING)
        flags = SDL_MESSAGEBOX_WARNING;
    SDL_MessageBoxButtonData ok[] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
                                      PLAT_ID_OK, "OK"}};
    SDL_MessageBoxButtonData yes_no[] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, PLAT_ID_YES, "Yes"},
                                         {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, PLAT_ID_NO, "No"}};
    bool ask = (r.style & 0xF) == PLAT_MB_YESNO;
    SDL_MessageBoxData data{flags,
                            nullptr,
                            r.caption.c_str(),
                            r.text.c_str(),
                            ask ? 2 : 1,
                            ask ? yes_no : ok,
                            nullptr};
    int pressed = -1;
    if (SDL_ShowMessageBox(&data, &pressed) != 0 || pressed < 0)
        return -1;
    return pressed;
}
} // namespace

bool plat_dialog_headless()
{
    if (env_set("MURKDEPTH_DIALOG_LOG"))
        return true;
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0))
        return true;
    return !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY");
}

int plat_message_box(const char* caption, const char* text, unsigned style)
{
    plat_box_record r{caption ? caption : "", text ? text : "", style};
    capture(r);
    if (!plat_dialog_headless()) {
        int pressed = show_sdl_box(r);
        if (pressed >= 0)
            return pressed;
    }
    int a = answer;
    if ((style & 0xF) == PLAT_MB_YESNO && a == PLAT_ID_OK)
        a = PLAT_ID_YES;
    return a;
}

bool plat_open_url(const char* url)
{
    if (!url || !*url)
        return false;
    capture({"open", url, 0});
    if (plat_dialog_headless())
        return true;
    char prog[] = "xdg-open";
    std::string arg(url);
    char* argv[] = {prog, arg.data(), nullptr};
    pid_t pid;
    return posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) == 0;
}

const std::vector<plat_box_record>& plat_dialog_captured() { return captured; }

void plat_dialog_clear()
{
    std::lock_guard<std::mutex> g(box_lock);
    captured.clear();
}

void plat_dialog_set_answer(int a) { answer = a; }
