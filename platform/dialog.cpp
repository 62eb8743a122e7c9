#include "platform/dialog.h"
#include "platform/window.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <unistd.h>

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

Uint32 icon_flags(unsigned style)
{
    if ((style & 0xF0) == PLAT_MB_ICONERROR)
        return SDL_MESSAGEBOX_ERROR;
    if ((style & 0xF0) == PLAT_MB_ICONWARNING)
        return SDL_MESSAGEBOX_WARNING;
    return SDL_MESSAGEBOX_INFORMATION;
}

// The answer of the button pressed, or -1 when no box could be shown.
int show_sdl_box(const plat_box_record& r, Uint32 flags, const SDL_MessageBoxButtonData* buttons, int count)
{
    SDL_MessageBoxData data{flags, nullptr, r.caption.c_str(), r.text.c_str(), count, buttons, nullptr};
    int pressed = -1;
    if (SDL_ShowMessageBox(&data, &pressed) != 0 || pressed < 0)
        return -1;
    return pressed;
}

int show_sdl_box(const plat_box_record& r)
{
    SDL_MessageBoxButtonData ok[] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
                                      PLAT_ID_OK, "OK"}};
    SDL_MessageBoxButtonData yes_no[] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, PLAT_ID_YES, "Yes"},
                                         {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, PLAT_ID_NO, "No"}};
    bool ask = (r.style & 0xF) == PLAT_MB_YESNO;
    return show_sdl_box(r, icon_flags(r.style), ask ? yes_no : ok, ask ? 2 : 1);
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
    bool ask = (style & 0xF) == PLAT_MB_YESNO;
    plat_box_record r{caption ? caption : "", text ? text : "", style,
                      ask ? std::vector<std::string>{"Yes", "No"} : std::vector<std::string>{"OK"}};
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

int plat_message_box_buttons(const char* caption, const char* text, unsigned style, const plat_box_button* buttons,
                             int count)
{
    if (!buttons || count <= 0)
        return plat_message_box(caption, text, style & 0xF0);
    plat_box_record r{caption ? caption : "", text ? text : "", style, {}};
    for (int i = 0; i < count; ++i)
        r.buttons.push_back(buttons[i].text ? buttons[i].text : "");
    capture(r);
    if (!plat_dialog_headless()) {
        const Uint32 first = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
        std::vector<SDL_MessageBoxButtonData> data(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            data[size_t(i)] = {i == 0 ? first : 0u, buttons[i].answer, r.buttons[size_t(i)].c_str()};
        int pressed = show_sdl_box(r, icon_flags(style) | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT, data.data(), count);
        if (pressed >= 0)
            return pressed;
    }
    for (int i = 0; i < count; ++i)
        if (buttons[i].answer == answer)
            return answer;
    return buttons[0].answer;
}

bool plat_open_url(const char* url)
{
    if (!url || !*url)
        return false;
    capture({"open", url, 0, {}});
    if (plat_dialog_headless())
        return true;
    char prog[] = "xdg-open";
    std::string arg(url);
    char* argv[] = {prog, arg.data(), nullptr};
    // The browser finds or starts its own D-Bus session: not the stand-in that keeps ours off.
    const std::string stand_in = std::string("DBUS_SESSION_BUS_ADDRESS=") + PLAT_NO_SESSION_BUS;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (stand_in != *e)
            env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid;
    return posix_spawnp(&pid, prog, nullptr, nullptr, argv, env.data()) == 0;
}

const std::vector<plat_box_record>& plat_dialog_captured() { return captured; }

void plat_dialog_clear()
{
    std::lock_guard<std::mutex> g(box_lock);
    captured.clear();
}

void plat_dialog_set_answer(int a) { answer = a; }
