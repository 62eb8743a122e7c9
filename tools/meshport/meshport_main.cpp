// The console program: meshport file.3ds [-verbose]. Writes file.frm beside the input; any
// failure exits with code 1 and leaves an existing output file as it was.
#include "tools/meshport/meshport.h"

#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {

bool same_file(const char* a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

int meshport_main(int argc, char** argv)
{
    std::printf("3DS file converter.\tGREYWELL project (1997-) \n\n");
    if (argc < 2) {
        std::printf("Usage: meshport file.3ds \n");
        return 1;
    }
    const char* input = argv[1];
    struct stat st;
    FILE* in = nullptr;
    if (stat(input, &st) == 0 && S_ISREG(st.st_mode))
        in = std::fopen(input, "rb");
    if (!in) {
        std::printf("Can't open %s!\n", input);
        return 1;
    }
    // Accepted for compatibility; nothing depends on it.
    bool verbose = argc > 2 && std::strcmp(argv[2], "-verbose") == 0;
    (void)verbose;

    std::string output = frm_output_name(input);
    if (same_file(input, output)) {
        std::fclose(in);
        std::fflush(stdout);
        std::fprintf(stderr, "%s: the output %s would replace the input\n", input, output.c_str());
        return 1;
    }

    static mesh_geometry geometry;
    std::string error;
    bool ok = read_3ds(in, geometry, stdout, error);
    std::fclose(in);
    std::fflush(stdout);
    if (!ok) {
        std::fprintf(stderr, "%s: %s; no output written\n", input, error.c_str());
        return 1;
    }

    std::vector<uint8_t> frm;
    uint32_t zero_area = build_frm(geometry, frm);
    if (zero_area > 0)
        std::fprintf(stderr, "%s: warning: %u hull triangle(s) of zero area; their normals are written as 0,0,0\n",
                     input, unsigned(zero_area));
    std::string reason;
    if (!write_file_replacing(output, frm, reason)) {
        // Output errors are not passed over: they fail the run, the reason after the fixed text.
        std::printf("Can't write %s! (%s)\n", output.c_str(), reason.c_str());
        return 1;
    }
    return 0;
}
