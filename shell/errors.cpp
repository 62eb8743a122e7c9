/*
 * Joins the collected error codes into one text and shows it in a single box; codes 3 and 12
 * appear as "#3 #12 ".
 */
#include "shell/errors.h"

#include "platform/dialog.h"

#include <cstdio>
#include <string>

const char* const ERROR_CAPTION = "UNRECOVERABLE ERROR";

void error_report()
{
    const int count = error_code_count();
    if (count == 0)
        return;
    std::string text = count == 1 ? "The following error has occured during the program:\n"
                                  : "The following errors have occured during the program:\n";
    for (int i = 0; i < count; ++i) {
        // The longest 32-bit code, "#-2147483648 ", takes 14 bytes with its terminator.
        char code[16];
        std::snprintf(code, sizeof code, "#%i ", error_code_at(i));
        text += code;
    }
    text += "\nThe program has terminated.";
    plat_message_box(ERROR_CAPTION, text.c_str(),
                     PLAT_MB_OK | PLAT_MB_ICONERROR | PLAT_MB_SYSTEMMODAL | PLAT_MB_SETFOREGROUND);
}
