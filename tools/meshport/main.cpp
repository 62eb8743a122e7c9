#include "tools/meshport/meshport.h"

#include <cstdio>
#include <cstring>

namespace {
const char USAGE[] = "Usage: meshport FILE.3ds\n"
                     "Converts a .3ds mesh into the .frm collision mesh beside it (FILE.frm).\n"
                     "\n"
                     "  --help     show this help and exit\n"
                     "  --version  show the version and exit\n";
} // namespace

// The "--" options come before the converter's own command line (a file whose name starts with
// "--" is given as ./--name).
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("meshport %s\n", MD_VERSION);
        return 0;
    }
    if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0) {
        std::fprintf(stderr, "meshport: unknown option %s\n%s", argv[1], USAGE);
        return 2;
    }
    return meshport_main(argc, argv);
}
