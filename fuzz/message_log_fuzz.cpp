// Any bytes as texts for the message log (network chat and mission texts), with the ticker drawn
// into a guarded surface and the messages page scrolled and drawn between the adds.
#include "cockpit/cockpit.h"
#include "cockpit/messages.h"
#include "fuzz/guarded_surface.h"
#include "shell/bindings.h"
#include "shell/video.h"
#include "shell/window.h"
#include "system/display.h"
#include "tests/support/fake_clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool video_ok = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    static char config[] = "/tmp/md_message_log_fuzz_XXXXXX";
    if (mkdtemp(config))
        setenv("MURKDEPTH_CONFIG", config, 1);
    plat_clock_use_fake(true);
    plat_clock_set(1000);
    glide_active = false;
    video_ok = game_window(1) == 1 && video_startup_shutdown(1) == 1;
    if (!video_ok)
        std::fputs("message_log_fuzz: no headless video, the messages page is not fuzzed\n", stderr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static guarded_surface<16, 16> ticker_surface;
    message_log_add(nullptr);
    message_log_reset();
    consoles[0] = console_display{CONSOLE_PAGE_MESSAGES, 30, 256, 300, 0};
    // Texts are the pieces between zero bytes; the byte after each piece drives the clock, the
    // keypad and the ticker's position.
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != 0)
            ++end;
        std::string text(reinterpret_cast<const char*>(data + start), end - start);
        message_log_add(text.c_str());
        const uint8_t control = end + 1 < size ? data[end + 1] : 0;
        plat_clock_advance(control * 7u);
        fkey_flags[2][12] = (control & 1) ? 0xFF : 0;
        fkey_flags[2][13] = (control & 2) ? 0xFF : 0;
        cockpit_surface = ticker_surface.first();
        cockpit_pitch = ticker_surface.pitch();
        message_ticker(int32_t(control) * 3 - 100, int32_t(control) * 2 - 20, int32_t(control) * 5 - 200);
        message_ticker(315, 460, 296);
        if (video_ok) {
            cockpit_surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
            cockpit_pitch = screen_pitch;
            console_page_messages(0);
            screen_unlock(SURFACE_DRAW_129);
        }
        start = end + 2;
    }
    ticker_surface.check();
    return 0;
}
