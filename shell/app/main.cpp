// The game's entry: the arguments (not the program path) form the command line.
#include "shell/app/app.h"
#include "shell/app/spine.h"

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
    return quit_exit_code();
}
