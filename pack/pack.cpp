/*
 * Serves files by name out of one archive: the directory is read and checked once at opening, and
 * lookups then search it in memory. A name becomes a lower-case key, find_key turns the key into a
 * directory entry, and read_pack_range fetches bytes from that entry's offset. The directory, its
 * count and the open descriptor are shared state that pack_open_close replaces, so an entry
 * pointer is good only until the next command 1 or 2.
 */
#include "pack/pack.h"

#include "platform/files.h"
#include "system/bytes.h"
#include "system/pixel.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

uint32_t loaded_byte_count = 0;

namespace {

const char* const PACK_PATH = "GAMEDATA\\PACK0.DAT";
pack_progress_hook progress_hook = nullptr;

pack_dir_entry* pack_directory = nullptr;
int pack_count = 0;
std::string pack_file_path;
// The pack stays open from its start to its stop: the streamed sounds read a chunk of it many
// times a second, and an open per read cost more than the read.
file_desc pack_fd = FILE_DESC_NONE;
std::string open_error;  // why the last open failed

// Copies a name into a lower-case key buffer; false when it cannot be a pack name.
bool make_key(const char* name, char (&key)[PACK_NAME_BYTES])
{
    if (!name)
        return false;
    size_t n = std::strlen(name);
    // The longest name is 31 characters, since the directory field must also hold the terminating
    // NUL.
    if (n == 0 || n >= PACK_NAME_BYTES)
        return false;
    for (size_t i = 0; i <= n; ++i) {
        char c = name[i];
        key[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return true;
}

const pack_dir_entry* find_key(const char* key)
{
    if (!pack_directory || pack_count == 0)
        return nullptr;
    int i = pack_bsearch(0, pack_count - 1, key, pack_directory);
    if (i >= 0)
        return &pack_directory[i];
    // The directory may come from a packer with another order: scan it.
    for (int j = 0; j < pack_count; ++j)
        if (std::strcmp(pack_directory[j].name, key) == 0)
            return &pack_directory[j];
    return nullptr;
}

pack_lookup_hook lookup_hook = nullptr;

const pack_dir_entry* find_name(const char* name)
{
    char key[PACK_NAME_BYTES];
    const pack_dir_entry* e = make_key(name, key) ? find_key(key) : nullptr;
    if (e && lookup_hook)
        lookup_hook(e->name);
    return e;
}

// The loading pictures follow the bytes read.
void count_loaded(uint32_t count)
{
    loaded_byte_count += count;
    if (progress_hook)
        progress_hook(loaded_byte_count < 1500000u ? 0 : loaded_byte_count < 5000000u ? 1 : 2);
}

void free_directory()
{
    // Running this twice does no harm: free accepts null and the descriptor is reset after
    // closing. With the count at 0, later lookups find nothing.
    std::free(pack_directory);
    pack_directory = nullptr;
    pack_count = 0;
    if (pack_fd != FILE_DESC_NONE)
        file_close(pack_fd);
    pack_fd = FILE_DESC_NONE;
}

// Reads count bytes at a position of the pack file into destination (at its own position, so
// that readers on other threads do not move each other's).
bool read_pack_range(uint32_t position, void* destination, uint32_t count)
{
    if (pack_fd == FILE_DESC_NONE)
        return false;
    auto* out = static_cast<uint8_t*>(destination);
    uint64_t at = position;
    const uint32_t total = count;
    while (count > 0) {
        // pread may deliver less than asked, so the loop carries on where the last piece ended.
        const ssize_t n = ::pread(pack_fd, out, count, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;  // an error, or the file cut short since it was opened
        out += n;
        at += uint64_t(n);
        count -= uint32_t(n);
    }
    count_loaded(total);
    return true;
}

void set_error(std::string* error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void set_error(std::string* error, const char* fmt, ...)
{
    if (!error)
        return;
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *error = buf;
}

} // namespace

void pack_progress_hook_set(pack_progress_hook hook) { progress_hook = hook; }
void pack_lookup_hook_set(pack_lookup_hook hook) { lookup_hook = hook; }

int pack_open_close(int command)
{
    if (command == 2) {
        free_directory();
        return 1;
    }
    if (command != 1)
        return 1;
    // The old pack goes first, so a failed open leaves no pack at all rather than the previous
    // one.
    free_directory();
    open_error.clear();
    if (!plat_find_data_file(PACK_PATH, pack_file_path)) {
        pack_file_path.clear();
        open_error = "not found";
        return 0;
    }
    std::string why;
    file_desc h = file_open_read(pack_file_path.c_str(), &why);
    if (h == FILE_DESC_NONE) {
        open_error = "cannot be opened: " + why;
        return 0;
    }
    int count = 0;
    // Until the directory passes, h belongs to this function and is closed on failure; afterwards
    // pack_fd owns it and free_directory closes it.
    pack_dir_entry* dir = pack_directory_read(h, &count, &why);
    if (!dir) {
        open_error = "is damaged: " + why;
        file_close(h);
        return 0;
    }
    pack_directory = dir;
    pack_count = count;
    pack_fd = h;
    return 1;
}

const char* pack_open_error() { return open_error.c_str(); }

const char* pack_file_name() { return pack_file_path.c_str(); }

int pack_entry_count() { return pack_count; }

const pack_dir_entry* pack_entry_at(int i) { return (i >= 0 && i < pack_count) ? &pack_directory[i] : nullptr; }

// Works backwards from the end of the file: the last 4 bytes give the directory size, the
// directory lies just before them, and file data takes up the rest. The descriptor stays the
// caller's to close.
pack_dir_entry* pack_directory_read(file_desc h, int* count, std::string* error)
{
    *count = 0;
    int64_t length = file_size(h);
    if (length < 0) {
        set_error(error, "cannot find the file's size: %s", std::strerror(errno));
        return nullptr;
    }
    if (length < 4) {
        set_error(error, "the file (%lld bytes) is shorter than its 4-byte directory size word", (long long)length);
        return nullptr;
    }
    if (length > int64_t(UINT32_MAX)) {
        set_error(error, "the file is larger than 4 GB");
        return nullptr;
    }
    uint8_t tail[4];
    if (!file_seek(h, uint32_t(length - 4)) || !file_read(h, tail, 4)) {
        set_error(error, "cannot read the directory size word");
        return nullptr;
    }
    uint32_t n = get_le32(tail);
    if (n % PACK_ENTRY_BYTES != 0) {
        set_error(error, "the directory size %u is not a whole number of %zu-byte entries", n, PACK_ENTRY_BYTES);
        return nullptr;
    }
    // Must come before data_end is computed, whose unsigned subtraction would otherwise wrap.
    if (int64_t(n) > length - 4) {
        set_error(error, "the directory size %u is larger than the file (%lld bytes before the size word)", n,
                  (long long)(length - 4));
        return nullptr;
    }
    // For a file of 1084 bytes with two entries, n is 80 and data_end is 1084 - 4 - 80 = 1000, the
    // position where the directory starts.
    uint32_t data_end = uint32_t(length - 4 - n);
    int entries = int(n / PACK_ENTRY_BYTES);
    // malloc(0) may return null, so an empty directory, which is accepted, asks for 1 byte; a null
    // then means only that memory ran out.
    auto* raw = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    auto* dir = static_cast<pack_dir_entry*>(std::malloc(entries ? size_t(entries) * sizeof(pack_dir_entry) : 1));
    bool ok = raw && dir;
    if (!ok)
        set_error(error, "no memory for a directory of %u bytes", n);
    else if (!file_seek(h, data_end) || (n != 0 && !file_read(h, raw, n))) {
        set_error(error, "cannot read the directory");
        ok = false;
    }
    // The first bad entry ends the loop; a good one takes the continue and skips the ok = false.
    // Sort order is not checked here.
    for (int i = 0; ok && i < entries; ++i) {
        pack_entry_decode(raw + size_t(i) * PACK_ENTRY_BYTES, dir[i]);
        const pack_dir_entry& e = dir[i];
        size_t len = strnlen(e.name, PACK_NAME_BYTES);
        if (len == 0)
            set_error(error, "entry %d: the name is empty", i);
        else if (len >= PACK_NAME_BYTES)
            set_error(error, "entry %d: the name is not terminated within %zu bytes", i, PACK_NAME_BYTES);
        else if (uint64_t(e.offset) + e.size > data_end) {
            char shown[PACK_NAME_BYTES];
            for (size_t k = 0; k <= len; ++k)
                shown[k] = (k == len || (e.name[k] >= 0x20 && e.name[k] < 0x7F)) ? e.name[k] : '?';
            set_error(error, "entry %d (%s): offset %u size %u runs past the file data (%u bytes)", i, shown,
                      e.offset, e.size, data_end);
        } else
            continue;
        ok = false;
    }
    std::free(raw);
    if (!ok) {
        std::free(dir);
        return nullptr;
    }
    *count = entries;
    return dir;
}

// Expects the range, both ends included, sorted by pack_name_cmp. The loop narrows it to two
// neighbours at most and strcmp settles those, which agrees with pack_name_cmp because that
// returns 0 only for identical strings.
int pack_bsearch(int low, int high, const char* key, const pack_dir_entry* directory)
{
    if (!directory || high < low)
        return -1;
    while (high - low > 1) {
        // With a gap of at least 2, mid lies strictly between the ends, so each step shrinks the
        // range: 0 and 5 give 2, then 2 and 5 give 3.
        int mid = low + (high - low) / 2;
        int c = pack_name_cmp(directory[mid].name, key);
        if (c > 0)
            high = mid;
        else if (c < 0)
            low = mid;
        else
            return mid;
    }
    if (std::strcmp(directory[low].name, key) == 0)
        return low;
    if (std::strcmp(directory[high].name, key) == 0)
        return high;
    return -1;
}

// The name is rewritten in the caller's memory, so it must be a writable buffer, not a string
// literal.
const pack_dir_entry* pack_find(char* name)
{
    if (!name)
        return nullptr;
    for (char* p = name; *p; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = char(*p - 'A' + 'a');
    return find_name(name);
}

bool pack_file_present(const char* name) { return find_name(name) != nullptr; }

uint32_t pack_file_size(const char* name)
{
    const pack_dir_entry* e = find_name(name);
    return e ? e->size : 0;
}

uint32_t pack_read(const char* name, void* destination, uint32_t capacity)
{
    const pack_dir_entry* e = find_name(name);
    // The capacity is checked before anything is written. A return of 0 can also mean an empty
    // entry.
    if (!e || !destination || e->size > capacity)
        return 0;
    return read_pack_range(e->offset, destination, e->size) ? e->size : 0;
}

int pack_read_part(const char* name, void* destination, uint32_t offset, uint32_t count)
{
    const pack_dir_entry* e = find_name(name);
    // Summed in 64 bits so that a huge offset cannot wrap past the test. In a 100-byte file,
    // offset 90 with count 10 passes and count 11 fails.
    if (!e || !destination || uint64_t(offset) + count > e->size)
        return 0;
    // Cannot overflow: the directory check put the whole entry below data_end, which itself fits
    // in 32 bits.
    return read_pack_range(e->offset + offset, destination, count) ? 1 : 0;
}

uint32_t pack_read_picture(const char* name, void* destination, uint32_t capacity)
{
    uint32_t size = pack_read(name, destination, capacity);
    if (size && !display_is_565)
        pixels_565_to_555(destination, size);
    return size;
}

// Walks the control words up to the one that ends the sprite; with convert false it only checks.
// When it fails with convert true, earlier words have already been changed.
bool sprite_walk_convert(uint8_t* sprite, uint32_t size, bool convert)
{
    if (size < 4)
        return false;
    uint32_t first = get_le32(sprite);
    // The top three bits of the first word say how many more bytes to skip before the control
    // words: 0x60000000 gives 3, so they start at byte 7.
    uint64_t pos = 4 + (first >> 29);
    for (;;) {
        if (pos + 4 > size)
            return false;
        uint32_t w = get_le32(sprite + pos);
        pos += 4;
        if (w == 0x00008000u)
            continue;
        // This kind carries one colour in its upper half, so only those 16 bits are converted and
        // the low control bits are put back as they were.
        if (w & 0x2000u) {
            if (convert)
                put_le32(sprite + pos - 4, (pixel_pair_565_to_555(w) & 0xFFFF0000u) | (w & 0xFFFFu));
        } else {
            // The upper half counts the 4-byte pixel pairs that follow: 0x00034000 is followed by
            // 12 bytes, and its 0x4000 bit then ends the walk.
            uint64_t pairs = w >> 16;
            if (pos + 4 * pairs > size)
                return false;
            if (convert)
                pixels_565_to_555(sprite + pos, size_t(4 * pairs));
            pos += 4 * pairs;
        }
        if (w & 0x4000u)
            return true;
    }
}

uint32_t pack_read_sprite(const char* name, void* destination, uint32_t capacity)
{
    uint32_t size = pack_read(name, destination, capacity);
    if (!size)
        return 0;
    // The walk runs even when no conversion is needed, since it also checks that the control words
    // stay inside the data.
    return sprite_walk_convert(static_cast<uint8_t*>(destination), size, !display_is_565) ? size : 0;
}

file_desc file_open_read(const char* path, std::string* error)
{
    // Only regular files are opened: a FIFO's open would wait for a writer and a device could
    // hand out endless bytes. stat first so that such a file is not even opened; the open itself
    // does not block, and fstat catches a file replaced in between.
    struct stat st{};
    if (::stat(path, &st) != 0) {
        set_error(error, "%s", std::strerror(errno));
        return FILE_DESC_NONE;
    }
    if (!S_ISREG(st.st_mode)) {
        set_error(error, "not a regular file");
        return FILE_DESC_NONE;
    }
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, "%s", std::strerror(errno));
        return FILE_DESC_NONE;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_error(error, "not a regular file");
        ::close(fd);
        return FILE_DESC_NONE;
    }
    // O_NONBLOCK was only for the open; once the file is known to be regular, reads go back to the
    // ordinary blocking mode.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

file_desc file_open_write(const char* path)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd >= 0 ? fd : FILE_DESC_NONE;
}

bool file_seek(file_desc h, uint32_t position)
{
    return ::lseek(h, off_t(position), SEEK_SET) == off_t(position);
}

// All or nothing: short reads are continued, and reaching the end early is a failure. It moves the
// descriptor's own position, unlike read_pack_range.
bool file_read(file_desc h, void* buffer, uint32_t count)
{
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t r = ::read(h, p + done, count - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += uint32_t(r);
    }
    count_loaded(count);
    return true;
}

bool file_write(file_desc h, const void* buffer, uint32_t count) { return plat_write_all(h, buffer, count); }

bool file_close(file_desc h) { return h >= 0 && ::close(h) == 0; }

int64_t file_size(file_desc h)
{
    struct stat st{};
    if (::fstat(h, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}
