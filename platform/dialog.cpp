#include "platform/dialog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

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
} // namespace

int plat_message_box(const char* caption, const char* text, unsigned style)
{
    plat_box_record r{caption ? caption : "", text ? text : "", style};
    std::fprintf(stderr, "[%s] %s\n", r.caption.c_str(), r.text.c_str());
    std::lock_guard<std::mutex> g(box_lock);
    append_to_log_file(r);
    captured.push_back(std::move(r));
    int a = answer;
    if ((style & 0xF) == PLAT_MB_YESNO && a == PLAT_ID_OK)
        a = PLAT_ID_YES;
    return a;
}

const std::vector<plat_box_record>& plat_dialog_captured() { return captured; }

void plat_dialog_clear()
{
    std::lock_guard<std::mutex> g(box_lock);
    captured.clear();
}

void plat_dialog_set_answer(int a) { answer = a; }
