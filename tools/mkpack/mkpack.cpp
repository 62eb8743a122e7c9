// mkpack: builds, lists and extracts data packs.
//   mkpack build <folder> <pack>
//   mkpack list <pack>
//   mkpack extract <pack> <name> <output file>
#include "pack/pack.h"
#include "tools/mkpack/packbuild.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Reads a regular file whole (a file that turned into a FIFO since the folder was listed is
// refused, not waited on).
bool read_whole(const std::string& path, std::vector<uint8_t>& data)
{
    file_desc h = file_open_read(path.c_str());
    if (h == FILE_DESC_NONE)
        return false;
    // On success the stream takes over the descriptor, so the later fclose closes both; only when
    // fdopen fails must the descriptor be closed by hand.
    FILE* f = ::fdopen(h, "rb");
    if (!f) {
        file_close(h);
        return false;
    }
    data.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    // fread returns 0 at the end of the file and on an error alike, so the error flag tells them
    // apart, and it has to be read before fclose ends the stream.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Holds the contents of the whole folder in memory and leaves name checks, lower-casing and order
// to pack_build. One unreadable file stops the build before the pack is touched.
int build(const std::string& folder, const std::string& pack)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
        std::fprintf(stderr, "mkpack: cannot open folder %s\n", folder.c_str());
        return 1;
    }
    std::vector<pack_input_file> files;
    while (dirent* e = ::readdir(d)) {
        std::string path = folder + "/" + e->d_name;
        struct stat st{};
        // stat follows symbolic links, so a link to a regular file is packed under the link's own
        // name. The entries "." and "..", subfolders and dangling links drop out here.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        pack_input_file f{e->d_name, {}};
        if (!read_whole(path, f.data)) {
            std::fprintf(stderr, "mkpack: cannot read %s\n", path.c_str());
            ::closedir(d);
            return 1;
        }
        files.push_back(std::move(f));
    }
    ::closedir(d);
    std::string err;
    if (!pack_build(std::move(files), pack, err)) {
        std::fprintf(stderr, "mkpack: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// Opens a pack and reads its directory; nullptr with a message naming the reason when it cannot
// be opened or is malformed.
pack_dir_entry* open_directory(const std::string& pack, int* count, file_desc* h)
{
    std::string why;
    *h = file_open_read(pack.c_str(), &why);
    // On nullptr nothing is left open for the caller. Otherwise the caller owns both results: the
    // directory, released with std::free, and the descriptor in *h.
    if (*h == FILE_DESC_NONE) {
        std::fprintf(stderr, "mkpack: cannot open %s: %s\n", pack.c_str(), why.c_str());
        return nullptr;
    }
    pack_dir_entry* dir = pack_directory_read(*h, count, &why);
    if (!dir) {
        std::fprintf(stderr, "mkpack: %s is not a valid pack: %s\n", pack.c_str(), why.c_str());
        file_close(*h);
    }
    return dir;
}

int list(const std::string& pack)
{
    int count = 0;
    file_desc h;
    pack_dir_entry* dir = open_directory(pack, &count, &h);
    if (!dir)
        return 1;
    for (int i = 0; i < count; ++i)
        std::printf("%-32s %10u %10u\n", dir[i].name, dir[i].offset, dir[i].size);
    std::printf("%d files\n", count);
    std::free(dir);
    file_close(h);
    return 0;
}

int extract(const std::string& pack, const std::string& name, const std::string& out)
{
    int count = 0;
    file_desc h;
    pack_dir_entry* dir = open_directory(pack, &count, &h);
    if (!dir)
        return 1;
    // Stays 1 until the data is read and written, so each failing branch below only has to print
    // its message.
    int rc = 1;
    const pack_dir_entry* found = nullptr;
    // Letter case is ignored because pack_build stores names in lower case: asking for "T.TER"
    // finds "t.ter". The search ends at the first match.
    for (int i = 0; i < count && !found; ++i)
        if (strcasecmp(dir[i].name, name.c_str()) == 0)
            found = &dir[i];
    if (!found) {
        std::fprintf(stderr, "mkpack: %s is not in %s\n", name.c_str(), pack.c_str());
    } else {
        std::vector<uint8_t> data(found->size);
        file_desc o = FILE_DESC_NONE;
        // An entry of size 0 skips the read and still produces an output file. The output is
        // opened only after the read succeeds, so a failed read leaves an existing file alone.
        if (!file_seek(h, found->offset) || (found->size && !file_read(h, data.data(), found->size)))
            std::fprintf(stderr, "mkpack: cannot read %s\n", name.c_str());
        else if ((o = file_open_write(out.c_str())) == FILE_DESC_NONE ||
                 !file_write(o, data.data(), uint32_t(data.size())))
            std::fprintf(stderr, "mkpack: cannot write %s\n", out.c_str());
        else
            rc = 0;
        // A failed close turns a finished write into a failure.
        if (o != FILE_DESC_NONE && !file_close(o))
            rc = 1;
    }
    std::free(dir);
    file_close(h);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "build") == 0)
        return build(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "list") == 0)
        return list(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "extract") == 0)
        return extract(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: mkpack build <folder> <pack>\n"
                         "       mkpack list <pack>\n"
                         "       mkpack extract <pack> <name> <output file>\n");
    // Wrong usage returns 2, apart from the 1 of a failed command.
    return 2;
}
