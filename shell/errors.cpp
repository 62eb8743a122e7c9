#include "shell/errors.h"

#include "platform/dialog.h"

#include <cstdio>
#include <string>

const char* const ERROR_CAPTION = "UNRECOVERABLE ERROR";

namespace {
int error_code_list[ERROR_CODES_MAX];
int error_count = 0;
}

int error_code_add(int code)
{
    if (error_count < ERROR_CODES_MAX)
        error_code_list[error_count++] = code;
    return error_count;
}

int error_code_count() { return error_count; }

int error_code_at(int i) { return (i >= 0 && i < error_count) ? error_code_list[i] : 0; }

void error_codes_clear() { error_count = 0; }

void error_report()
{
    if (error_count == 0)
        return;
    std::string text = error_count == 1 ? "The following error has occured during the program:\n"
                                        : "The following errors have occured during the program:\n";
    for (int i = 0; i < error_count; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "#%i ", error_code_list[i]);
        text += code;
    }
    text += "\nThe program has terminated.";
    plat_message_box(ERROR_CAPTION, text.c_str(),
                     PLAT_MB_OK | PLAT_MB_ICONERROR | PLAT_MB_SYSTEMMODAL | PLAT_MB_SETFOREGROUND);
}
