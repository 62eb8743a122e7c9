/*
 * Draws a modal message box into an SDL window surface and runs its own event loop until a button,
 * a close or an end signal settles it. box_show_drawn measures the display, has box_lay_out choose
 * scale, size and wrapped lines, places the buttons, then repaints the whole window when focus or
 * exposure changes. Layout counts in font pixels and multiplies by the scale at the end, while
 * button rectangles and pointer positions are window pixels. Measuring and drawing share the one
 * installed font, which has to stay alive while a box is up.
 */
#include "platform/box_window.h"
#include "platform/window.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace {

// Borrowed, not owned. The measuring and drawing helpers use it without a null check, so
// box_lay_out and box_show_drawn test it before calling them.
const plat_box_font* installed_font = nullptr;

// Sizes in font pixels (times the scale on the screen).
constexpr int MARGIN = 10;
constexpr int LINE_GAP = 4;
constexpr int HEADER_PAD = 5;
constexpr int BUTTON_PAD_X = 12;
constexpr int BUTTON_PAD_Y = 5;
constexpr int BUTTON_MIN_W = 60;
constexpr int BUTTON_GAP = 10;
constexpr int BORDER = 1;
// The box keeps this many screen pixels to each edge of the display.
constexpr int SCREEN_KEEP = 16;
constexpr int MAX_TEXT_COLUMNS = 560;  // font pixels: lines longer than this are wrapped

// The text as the font can draw it: codes outside "!".."~" other than a few known signs become
// what reads the same in plain letters, or "?".
std::string plain_text(const std::string& in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            // Line feeds pass through, since box_lay_out splits the converted text on them.
            out += (c == '\t' || c == '\r') ? ' ' : char(c);
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte.
        size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
        // A stray continuation byte has length 1 and gives one "?". A sequence cut off by the end
        // of the text matches nothing and gives "?" too.
        const std::string seq = in.substr(i, len);
        if (seq == "\xC2\xAE")
            out += "(R)";
        else if (seq == "\xC2\xA9")
            out += "(C)";
        else if (seq == "\xE2\x80\x99" || seq == "\xE2\x80\x98")
            out += '\'';
        else if (seq == "\xE2\x80\x9C" || seq == "\xE2\x80\x9D")
            out += '"';
        else if (seq == "\xE2\x80\x93" || seq == "\xE2\x80\x94")
            out += '-';
        else
            out += '?';
        i += len - 1;
    }
    return out;
}

// A character without a glyph takes the width of a space. draw_text advances by the same rule,
// which keeps measured and drawn widths equal.
int char_width(char ch)
{
    const plat_box_font* f = installed_font;
    const plat_glyph_run* runs = nullptr;
    int count = 0, advance = 0;
    if (ch != ' ' && f->glyph(static_cast<unsigned char>(ch), &runs, &count, &advance))
        return advance;
    return f->space_advance;
}

int text_width(const std::string& s)
{
    int w = 0;
    for (char ch : s)
        w += char_width(ch);
    return w;
}

// Splits a paragraph into lines of at most `max_w` font pixels, at blanks where it can, inside a
// word that alone is wider.
void wrap(const std::string& para, int max_w, std::vector<std::string>& out)
{
    std::string line;
    size_t i = 0;
    while (i <= para.size()) {
        size_t end = para.find(' ', i);
        if (end == std::string::npos)
            end = para.size();
        std::string word = para.substr(i, end - i);
        // Each pass places the word, flushes the line so the word is tried on a fresh one, or cuts
        // a piece off the word. With glyphs 10 wide and max_w 100, a word of 25 letters goes out
        // as 10 and 10, and the last 5 stay in line for the next word to join.
        for (;;) {
            const std::string tried = line.empty() ? word : line + " " + word;
            if (text_width(tried) <= max_w) {
                line = tried;
                break;
            }
            if (!line.empty()) {
                out.push_back(line);
                line.clear();
                continue;
            }
            // One word wider than a line: as much of it as fits.
            size_t n = 1;
            // n starts at 1, so a single character wider than max_w still goes out and the loop
            // ends.
            while (n < word.size() && text_width(word.substr(0, n + 1)) <= max_w)
                ++n;
            out.push_back(word.substr(0, n));
            word.erase(0, n);
        }
        i = end + 1;
    }
    if (!line.empty() || out.empty())
        out.push_back(line);
}

int button_width(const std::string& label) { return std::max(BUTTON_MIN_W, text_width(label) + 2 * BUTTON_PAD_X); }

int buttons_width(const std::vector<std::string>& labels)
{
    int w = 0;
    // w is 0 only before the first button, so gaps fall between buttons: two of 60 make 60 + 10 +
    // 60 = 130.
    for (const std::string& l : labels)
        w += button_width(l) + (w ? BUTTON_GAP : 0);
    return w;
}

struct colours {
    Uint32 back, text, header, button, focus, frame;
};

// Lives for one box. record points at the caller's box, and buttons, record->buttons and the
// answers share one index.
struct box_state {
    const plat_box_record* record = nullptr;
    box_layout layout;
    std::string caption;
    std::vector<SDL_Rect> buttons;  // screen pixels, in the window
    int focused = 0;
    int pressed = -1;  // the button the pointer went down on
};

void fill(SDL_Surface* s, int x, int y, int w, int h, Uint32 c)
{
    SDL_Rect r{x, y, w, h};
    SDL_FillRect(s, &r, c);
}

// A run is a horizontal stretch of pixels in one row, drawn as one rectangle: at scale 2, col 3,
// row 4, len 5 becomes 10 by 2 pixels at x + 6, y + 8.
void draw_text(SDL_Surface* s, int x, int y, int scale, const std::string& text, Uint32 c)
{
    const plat_box_font* f = installed_font;
    for (char ch : text) {
        const plat_glyph_run* runs = nullptr;
        int count = 0, advance = 0;
        if (ch != ' ' && f->glyph(static_cast<unsigned char>(ch), &runs, &count, &advance)) {
            for (int k = 0; k < count; ++k)
                fill(s, x + runs[k].col * scale, y + runs[k].row * scale, runs[k].len * scale, scale, c);
            x += advance * scale;
        } else {
            x += f->space_advance * scale;
        }
    }
}

void draw(SDL_Window* window, box_state& st)
{
    // Fetched at each draw, because SDL invalidates the old surface when the window changes size.
    SDL_Surface* s = SDL_GetWindowSurface(window);
    if (!s)
        return;
    const int k = st.layout.scale;
    const unsigned icon = st.record->style & 0xF0;
    auto rgb = [s](int r, int g, int b) { return SDL_MapRGB(s->format, Uint8(r), Uint8(g), Uint8(b)); };
    colours c{rgb(0x16, 0x1C, 0x26), rgb(0xEE, 0xEE, 0xEE), rgb(0x2A, 0x4A, 0x78), rgb(0x3A, 0x42, 0x50),
              rgb(0x2E, 0x6C, 0xC0), rgb(0xF4, 0xF4, 0xF4)};
    if (icon == PLAT_MB_ICONERROR)
        c.header = rgb(0x8A, 0x1E, 0x1E);
    else if (icon == PLAT_MB_ICONWARNING)
        c.header = rgb(0x7A, 0x5A, 0x0A);
    const plat_box_font* f = installed_font;
    fill(s, 0, 0, s->w, s->h, c.back);
    const int header_h = (f->height + 2 * HEADER_PAD) * k;
    fill(s, 0, 0, s->w, header_h, c.header);
    draw_text(s, MARGIN * k, HEADER_PAD * k, k, st.caption, c.text);
    // These vertical steps mirror the height sum in box_lay_out; change both together or the text
    // runs into the buttons.
    int y = header_h + MARGIN * k;
    for (const std::string& line : st.layout.lines) {
        draw_text(s, MARGIN * k, y, k, line, c.text);
        y += (f->height + LINE_GAP) * k;
    }
    for (size_t i = 0; i < st.buttons.size(); ++i) {
        const SDL_Rect& b = st.buttons[i];
        const bool focus = int(i) == st.focused;
        // The focused button is filled with the frame colour and again inset by 2 * k, which
        // leaves a ring. On the others both fills have the same colour.
        fill(s, b.x, b.y, b.w, b.h, focus ? c.frame : c.button);
        const int in = (focus ? 2 : 1) * BORDER * k;
        fill(s, b.x + in, b.y + in, b.w - 2 * in, b.h - 2 * in, focus ? c.focus : c.button);
        const std::string& label = st.record->buttons[i];
        draw_text(s, b.x + (b.w - text_width(label) * k) / 2, b.y + BUTTON_PAD_Y * k, k, label, c.text);
    }
    SDL_UpdateWindowSurface(window);
}

int button_at(const box_state& st, int x, int y)
{
    for (size_t i = 0; i < st.buttons.size(); ++i) {
        const SDL_Rect& b = st.buttons[i];
        if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h)
            return int(i);
    }
    return -1;
}

} // namespace

void plat_dialog_set_font(const plat_box_font* font) { installed_font = font; }
const plat_box_font* plat_dialog_font() { return installed_font; }

box_layout box_lay_out(const std::string& caption, const std::string& text, const std::vector<std::string>& buttons,
                       int screen_w, int screen_h)
{
    box_layout out;
    const plat_box_font* f = installed_font;
    // The default layout has width 0, which box_show_drawn takes as no box.
    if (!f || !f->glyph || f->height <= 0)
        return out;
    // Bigger on big screens: one font pixel for every 450 rows of the display, up to 3.
    out.scale = std::clamp(screen_h / 450, 1, 3);
    const int avail_w = screen_w - 2 * SCREEN_KEEP, avail_h = screen_h - 2 * SCREEN_KEEP;
    // Lowers the scale on tall, narrow displays to keep 240 font pixels across where possible. For
    // 480 x 1400 it starts at 3; 448 / 3 = 149 and 448 / 2 = 224 are too few, so it ends at 1.
    while (out.scale > 1 && avail_w / out.scale < 240)
        --out.scale;
    const int k = out.scale;
    const int buttons_w = buttons_width(buttons);
    // Font pixels the text may take across and the rows it may take down.
    const int max_text_w = std::max(8, std::min(MAX_TEXT_COLUMNS, avail_w / k - 2 * MARGIN));
    std::vector<std::string> lines;
    const std::string plain = plain_text(text);
    size_t i = 0;
    while (i <= plain.size()) {
        size_t end = plain.find('\n', i);
        if (end == std::string::npos)
            end = plain.size();
        wrap(plain.substr(i, end - i), max_text_w, lines);
        i = end + 1;
    }
    const int line_h = f->height + LINE_GAP;
    const int header_h = f->height + 2 * HEADER_PAD;
    const int buttons_h = buttons.empty() ? 0 : f->height + 2 * BUTTON_PAD_Y + MARGIN;
    // Everything but the text lines. With a font 10 high, header 20, margins 20 and buttons 30
    // make 70; at scale 1 on 480 rows that leaves (448 - 70) / 14 = 27 lines.
    const int fixed_h = header_h + 2 * MARGIN + buttons_h;
    const int max_lines = std::max(1, (avail_h / k - fixed_h) / line_h);
    if (int(lines.size()) > max_lines) {
        lines.resize(size_t(max_lines));
        std::string& last = lines.back();
        // Drops characters until the dots fit as well. plain_text left one byte per character, so
        // no sequence is split.
        while (!last.empty() && text_width(last + "...") > max_text_w)
            last.pop_back();
        last += "...";
        out.cut = true;
    }
    int text_w = text_width(plain_text(caption));
    for (const std::string& l : lines)
        text_w = std::max(text_w, text_width(l));
    text_w = std::max(text_w, buttons_w);
    out.width = std::min(avail_w, (text_w + 2 * MARGIN) * k);
    out.height = std::min(avail_h, (fixed_h + int(lines.size()) * line_h - LINE_GAP) * k);
    out.lines = std::move(lines);
    return out;
}

int box_show_drawn(const plat_box_record& r, const std::vector<int>& answers, int escape)
{
    // Each button needs its own answer, and none may be -1 or -2: the loop below runs while result
    // is -1, and -2 means closed.
    if (!installed_font || answers.empty() || answers.size() != r.buttons.size())
        return -1;
    // Video is shut down at the end only if it was started here, so a game already using it keeps
    // it.
    const bool own_video = SDL_WasInit(SDL_INIT_VIDEO) == 0;
    if (own_video) {
        // The end signals stay the program's own (the box watches for them itself).
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return -1;
    }
    // The display of the game's window when it has one.
    int display = 0;
    if (SDL_Window* game = plat_window_sdl())
        display = std::max(0, SDL_GetWindowDisplayIndex(game));
    SDL_Rect usable{0, 0, 640, 480};
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0 || usable.w <= 0 || usable.h <= 0)
        SDL_GetDisplayBounds(display, &usable);

    box_state st;
    st.record = &r;
    st.caption = plain_text(r.caption);
    st.layout = box_lay_out(r.caption, r.text, r.buttons, usable.w, usable.h);
    int result = -1;
    SDL_Window* window = nullptr;
    if (st.layout.width > 0) {
        // Centred in the usable area (not only on the display: panels stay clear of it).
        const int x = usable.x + (usable.w - st.layout.width) / 2;
        const int y = usable.y + (usable.h - st.layout.height) / 2;
        window = SDL_CreateWindow(r.caption.c_str(), x, y, st.layout.width, st.layout.height,
                                  SDL_WINDOW_SHOWN | SDL_WINDOW_ALWAYS_ON_TOP);
    }
    if (window) {
        const int k = st.layout.scale;
        const plat_box_font* f = installed_font;
        // Button height and bottom margin follow the sums in box_lay_out, so the row lands in the
        // space kept for it below the text.
        const int bh = (f->height + 2 * BUTTON_PAD_Y) * k;
        int bx = (st.layout.width - buttons_width(r.buttons) * k) / 2;
        for (const std::string& label : r.buttons) {
            const int bw = button_width(label) * k;
            st.buttons.push_back(SDL_Rect{bx, st.layout.height - MARGIN * k - bh, bw, bh});
            bx += bw + BUTTON_GAP * k;
        }
        const Uint32 id = SDL_GetWindowID(window);
        // Without a window manager nothing gives the keyboard to a new window: it takes it.
        SDL_RaiseWindow(window);
        SDL_SetWindowInputFocus(window);
        draw(window, st);
        const int count = int(answers.size());
        while (result == -1) {
            if (plat_end_requested())
                break;
            SDL_Event e;
            // Wakes at least every 100 ms, so an end request is noticed even when no event comes;
            // the box then ends with -1.
            if (!SDL_WaitEventTimeout(&e, 100))
                continue;
            switch (e.type) {
            case SDL_QUIT:
                result = -2;
                break;
            case SDL_WINDOWEVENT:
                if (e.window.windowID != id)
                    break;
                if (e.window.event == SDL_WINDOWEVENT_CLOSE)
                    result = -2;
                else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                         e.window.event == SDL_WINDOWEVENT_SHOWN)
                    draw(window, st);
                break;
            case SDL_KEYDOWN:
                // SDL gives window 0 when no window has the keyboard focus; such keys count for
                // the box too.
                if (e.key.windowID != id && e.key.windowID != 0)
                    break;
                switch (e.key.keysym.sym) {
                case SDLK_RETURN:
                case SDLK_KP_ENTER:
                case SDLK_SPACE:
                    result = answers[size_t(st.focused)];
                    break;
                case SDLK_ESCAPE:
                    result = answers[size_t(std::clamp(escape, 0, count - 1))];
                    break;
                case SDLK_LEFT:
                case SDLK_UP:
                    // Adding count keeps the sum from going negative: with 3 buttons, 0 goes to (0
                    // + 3 - 1) % 3 = 2.
                    st.focused = (st.focused + count - 1) % count;
                    draw(window, st);
                    break;
                case SDLK_RIGHT:
                case SDLK_DOWN:
                case SDLK_TAB:
                    st.focused = (e.key.keysym.mod & KMOD_SHIFT) && e.key.keysym.sym == SDLK_TAB
                                     ? (st.focused + count - 1) % count
                                     : (st.focused + 1) % count;
                    draw(window, st);
                    break;
                default:
                    break;
                }
                break;
            case SDL_MOUSEBUTTONDOWN:
                // A press beside the buttons stores -1, so a later release over a button does
                // nothing.
                if (e.button.windowID == id && e.button.button == SDL_BUTTON_LEFT)
                    if ((st.pressed = button_at(st, e.button.x, e.button.y)) >= 0) {
                        st.focused = st.pressed;
                        draw(window, st);
                    }
                break;
            case SDL_MOUSEBUTTONUP:
                if (e.button.windowID == id && e.button.button == SDL_BUTTON_LEFT) {
                    const int at = button_at(st, e.button.x, e.button.y);
                    // Only a release on the button that was pressed answers, so sliding off before
                    // letting go cancels.
                    if (at >= 0 && at == st.pressed)
                        result = answers[size_t(at)];
                    st.pressed = -1;
                }
                break;
            default:
                break;
            }
        }
        SDL_DestroyWindow(window);
        // The keys and clicks given to the box are not the game's.
        SDL_FlushEvents(SDL_KEYDOWN, SDL_MOUSEWHEEL);
    }
    if (own_video)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return result;
}
