/*
 * Loads three optional libraries at run time and fills their function tables by export name.
 * bind_outside_dlls has to run before detect_3dfx_boards, which calls through the Glide table, and
 * free_outside_dlls empties the tables again. The exit to the login page is separate:
 * request_exit_to_web just sets flags, and the browser opens when launch_login_page is called.
 */
#include "shell/dlls.h"

#include "platform/dialog.h"
#include "platform/dll.h"
#include "system/cmdline.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

void* glide_library = nullptr;
void* lobby_library = nullptr;
void* vx_library = nullptr;
bool exit_to_web = false;
bool show_end_pictures = true;

namespace {

// The untyped slot address lets functions of different signatures share one table.
struct export_slot {
    const char* name;
    void* slot;  // address of a function-pointer member
};

#define MD_GLIDE_SLOT(name) {#name, &glide_api.name},
#define MD_LOBBY_SLOT(name) {#name, &lobby_api.name},
#define MD_VX_SLOT(name) {#name, &vx_api.name},

std::vector<export_slot> glide_slots()
{
    std::vector<export_slot> list;
    for (const export_slot& s : std::initializer_list<export_slot>{MD_GLIDE_EXPORTS(MD_GLIDE_SLOT)}) {
        list.push_back(s);
        // Puts grAlphaCombine right after grAADrawLine, so it is resolved, and reported if
        // missing, at that point in the order.
        if (std::strcmp(s.name, "grAADrawLine") == 0)
            list.push_back({"grAlphaCombine", &glide_api.grAlphaCombine});
    }
    return list;
}

const export_slot lobby_slots[] = {MD_LOBBY_EXPORTS(MD_LOBBY_SLOT)};
const export_slot vx_slots[] = {MD_VX_EXPORTS(MD_VX_SLOT)};

// Resolves every export into its slot; false at the first one missing.
bool bind(void* library, const char* file, const export_slot* slots, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        void* p = plat_dll_symbol(library, slots[i].name);
        if (!p) {
            std::fprintf(stderr, "murkdepth: %s lacks %s\n", file, slots[i].name);
            return false;
        }
        // Copies the pointer's bytes, because the slot's real type is not known here; this relies
        // on function pointers being as large as void*.
        std::memcpy(slots[i].slot, &p, sizeof p);
    }
    return true;
}

std::string login_url;

} // namespace

int bind_outside_dlls()
{
    glide_library = plat_dll_open(GLIDE_LIBRARY_FILE);
    // A library that does not load is no error by itself, but one that loads without a needed
    // export ends the start. Slots filled before that stay filled until free_outside_dlls.
    if (glide_library) {
        std::vector<export_slot> slots = glide_slots();
        if (!bind(glide_library, GLIDE_LIBRARY_FILE, slots.data(), slots.size()))
            return 0;
    }
    lobby_library = plat_dll_open(LOBBY_LIBRARY_FILE);
    if (lobby_library && !bind(lobby_library, LOBBY_LIBRARY_FILE, lobby_slots, std::size(lobby_slots)))
        return 0;
    vx_library = plat_dll_open(VX_LIBRARY_FILE);
    if (vx_library && !bind(vx_library, VX_LIBRARY_FILE, vx_slots, std::size(vx_slots)))
        return 0;
    // Mode 0 needs neither library. With the lobby loaded and the score client absent, the text is
    // DLL_MISSING_VXAPI.
    if (network_mode != 0 && (!lobby_library || !vx_library)) {
        const char* text = !lobby_library && !vx_library ? DLL_MISSING_BOTH
                           : !lobby_library             ? DLL_MISSING_MLOBBY
                                                        : DLL_MISSING_VXAPI;
        plat_message_box("UNRECOVERABLE ERROR", text, PLAT_MB_ICONERROR | PLAT_MB_TASKMODAL | PLAT_MB_SETFOREGROUND);
        return 0;
    }
    return 1;
}

void free_outside_dlls()
{
    plat_dll_close(vx_library);
    vx_library = nullptr;
    vx_api = {};
    plat_dll_close(lobby_library);
    lobby_library = nullptr;
    lobby_api = {};
    plat_dll_close(glide_library);
    glide_library = nullptr;
    glide_api = {};
}

int detect_3dfx_boards()
{
    if (glide_library && glide_api.grSstQueryBoards) {
        // Zeroed first, so num_sst reads as no boards if the query fills nothing in.
        GrHwConfiguration hw{};
        glide_api.grSstQueryBoards(&hw);
        if (hw.num_sst != 0)
            board_found = true;
    }
    return 1;
}

void request_exit_to_web()
{
    show_end_pictures = false;
    exit_to_web = true;
}

const char* login_page_url()
{
    // Kept in a file-level string so the returned pointer outlives the call; the next call may
    // invalidate it.
    login_url = std::string(MD_LOGIN_HOST) + "/pub/cgi-bin/login/login.cgi?game_id=" + MD_LOGIN_GAME_ID;
    return login_url.c_str();
}

void launch_login_page()
{
    plat_open_url(login_page_url());
}
