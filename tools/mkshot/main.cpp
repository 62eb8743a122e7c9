// mkshot [--timeout SECONDS] OUT.ppm: waits on $DISPLAY for the window named "Murk Depth" to
// show a settled page (at least 64 colours, and the menu's title, top left, the same in two grabs
// a second apart: the backdrop behind it moves) and writes it as a binary PPM. Exit 0 when written, 1 on a timeout or a write error, 2 on bad usage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Xlib's default handler ends the process on a protocol error. A window can vanish between being
// listed and being queried, so errors are swallowed here and the callers go by the return values
// instead.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Searches depth first, testing a window before its children and stopping at the first exact title
// match. Returns 0 when nothing matches or the tree can't be read, which main takes as "not there
// yet" and tries again.
Window find_window(Display* d, Window w, const char* name)
{
    char* title = nullptr;
    if (XFetchName(d, w, &title) && title) {
        const bool match = std::strcmp(title, name) == 0;
        XFree(title);
        if (match)
            return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i)
        found = find_window(d, children[i], name);
    if (children)
        XFree(children);
    return found;
}

struct picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

picture grab(Display* d, Window w)
{
    picture p;
    XWindowAttributes a{};
    // Reading an unmapped window is a protocol error, so it yields the empty picture, which main
    // rejects.
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable)
        return p;
    XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img)
        return p;
    p.width = a.width;
    p.height = a.height;
    p.pixels.reserve(size_t(a.width) * size_t(a.height));
    // The mask keeps the low 24 bits, so anything above them neither adds colours nor upsets the
    // title comparison.
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            p.pixels.push_back(uint32_t(XGetPixel(img, x, y)) & 0xFFFFFFu);
    XDestroyImage(img);
    return p;
}

// The menu title's corner of the 640 x 480 page, scaled to the window.
std::vector<uint32_t> title(const picture& p)
{
    std::vector<uint32_t> out;
    // Integer division rounds down. A 1280 x 960 window gives x 66 to 301 and y 34 to 117; an
    // empty picture gives an empty corner.
    const int x0 = 33 * p.width / 640, y0 = 17 * p.height / 480;
    const int x1 = 151 * p.width / 640, y1 = 59 * p.height / 480;
    for (int y = y0; y < y1 && y < p.height; ++y)
        for (int x = x0; x < x1 && x < p.width; ++x)
            out.push_back(p.pixels[size_t(y) * size_t(p.width) + size_t(x)]);
    return out;
}

// Stops counting at 64, so the result is the number of distinct colours capped at main's
// threshold.
size_t colours(const picture& p)
{
    std::set<uint32_t> seen;
    for (uint32_t c : p.pixels)
        if (seen.insert(c).second && seen.size() >= 64)
            break;
    return seen.size();
}

bool write_ppm(const picture& p, const char* path)
{
    std::FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
    for (uint32_t c : p.pixels) {
        // Red comes from bits 16-23, so 0x204060 is written as 0x20, 0x40, 0x60.
        const unsigned char rgb[3] = {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
        std::fwrite(rgb, 1, 3, f);
    }
    return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    int timeout = 120;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        // A second file name, an unknown option or a --timeout without a value clears out and ends
        // the loop, leading to the usage message. atoi turns non-numeric text into 0, which is
        // refused there too.
        if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
            timeout = std::atoi(argv[++i]);
        else if (!out && argv[i][0] != '-')
            out = argv[i];
        else
            out = nullptr, i = argc;
    }
    if (!out || timeout <= 0) {
        std::fprintf(stderr, "Usage: mkshot [--timeout SECONDS] OUT.ppm\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "mkshot: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    // Starts with width 0, so the first real grab can't match and at least two are needed.
    picture last;
    while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Window w = find_window(d, DefaultRootWindow(d), "Murk Depth");
        picture now = w ? grab(d, w) : picture{};
        if (!now.pixels.empty() && colours(now) >= 64 && now.width == last.width &&
            title(now) == title(last)) {
            XCloseDisplay(d);
            if (!write_ppm(now, out)) {
                std::fprintf(stderr, "mkshot: cannot write %s\n", out);
                return 1;
            }
            return 0;
        }
        // A failed grab also replaces last, so settling has to start over with two new matching
        // grabs.
        last = std::move(now);
    }
    XCloseDisplay(d);
    std::fprintf(stderr, "mkshot: no settled picture of the game's window within %d s\n", timeout);
    return 1;
}
