// The game's entry: the arguments (not the program path) form the command line.
#include "app/app.h"
#include "app/spine.h"

#include <string>

int main(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    app_main(line.c_str());
    // A failed start ends with a non-zero code (its line is on stderr), not the 0 of app_main.
    if (app_start_failure()[0])
        return APP_EXIT_START_FAILED;
    return quit_exit_code();
}
