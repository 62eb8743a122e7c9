// The .3ds chunk reader: walks the file as a tree of chunks and collects the geometry of the
// k, x and f objects into fixed tables. Every read is bounded by the end of its chunk.
#include "tools/meshport/meshport.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <sys/types.h>

namespace {

// A chunk starts with u16 id and u32 length; the length counts the header and the sub-chunks.
constexpr int64_t chunk_header_size = 6;
// read_3ds compares the first two bytes of the file with this before it walks anything.
constexpr uint16_t main_chunk_id = 0x4D4D;

// State of one read_3ds call, shared by the walker and the handlers. Skipping moves only pos, and
// read_exact seeks when pos and stream_pos differ, so data that is not used is never read.
struct tds_reader {
    FILE* in;
    int64_t pos;        // logical position of the next read
    int64_t stream_pos; // where the stream actually is
    int64_t file_size;
    mesh_geometry* g;
    FILE* listing;
    std::string* error;
    // Set by the first error and not cleared during the read; the loop in walk_chunks tests it, so
    // every enclosing level stops too.
    bool failed;
    bool in_object;           // inside an object block
    int kind;                 // kind of the current object
    // Also counted for dropped kinds, since read_face_list checks corner indexes against it for
    // every object.
    uint32_t object_vertices; // vertices read for the current object
    // Added to the file's corner indexes, which count from 0 in each object. If the first k object
    // has 8 vertices, the second has base 8 and its corner 2 is stored as 10.
    uint32_t object_base;     // first vertex of the current object in its kind's table
    char object_name[33];
};

using chunk_handler = void (*)(tds_reader& r, int depth, int64_t end);

struct chunk_entry {
    uint16_t id;
    const char* name;
    chunk_handler handler; // none: a container walked as sub-chunks
};

void fail(tds_reader& r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void fail(tds_reader& r, const char* fmt, ...)
{
    // The first message wins: a caller may report a missing field after read_exact has already
    // reported the stream error behind it.
    if (r.failed)
        return;
    r.failed = true;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *r.error = buf;
}

// Reads exactly n bytes at the logical position, not beyond `end`. False when they are not there;
// a short read of the stream itself is a damaged (or changing) file.
bool read_exact(tds_reader& r, void* dst, int64_t n, int64_t end)
{
    // Running out of chunk returns false without setting an error, because only the caller knows
    // whether the missing data matters. Stream errors below do call fail.
    if (n > end - r.pos)
        return false;
    if (r.stream_pos != r.pos) {
        if (fseeko(r.in, off_t(r.pos), SEEK_SET) != 0) {
            fail(r, "cannot seek to offset %lld", (long long)r.pos);
            return false;
        }
        r.stream_pos = r.pos;
    }
    size_t got = std::fread(dst, 1, size_t(n), r.in);
    // Counts a partial read as well, so the message gives the offset where the data really
    // stopped.
    r.stream_pos += int64_t(got);
    if (got != size_t(n)) {
        fail(r, std::ferror(r.in) ? "read error at offset %lld" : "unexpected end of file at offset %lld",
             (long long)r.stream_pos);
        return false;
    }
    r.pos += n;
    return true;
}

bool skip(tds_reader& r, int64_t n, int64_t end)
{
    // On failure pos stays where it was; a skip is all or nothing.
    if (n > end - r.pos)
        return false;
    r.pos += n;
    return true;
}

uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
uint32_t get_u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
float get_f32(const uint8_t* p)
{
    uint32_t u = get_u32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

bool read_u16(tds_reader& r, uint16_t& v, int64_t end)
{
    uint8_t b[2];
    if (!read_exact(r, b, 2, end))
        return false;
    v = get_u16(b);
    return true;
}

bool read_u32(tds_reader& r, uint32_t& v, int64_t end)
{
    uint8_t b[4];
    if (!read_exact(r, b, 4, end))
        return false;
    v = get_u32(b);
    return true;
}

// Skips a zero-terminated string; false when no zero byte comes before `end`.
bool skip_string(tds_reader& r, int64_t end)
{
    uint8_t c = 1;
    while (c != 0)
        if (!read_exact(r, &c, 1, end))
            return false;
    return true;
}

// Declared early because the recursion is mutual: handlers with sub-chunks call the walker, which
// reaches them through chunk_table.
void walk_chunks(tds_reader& r, int depth, int64_t end);

// Handlers that only skip: their data is not used, and walk_chunks moves to the chunk's end
// whatever they read, so running out of chunk just ends them.
void skip_rgb_float(tds_reader& r, int, int64_t end) { skip(r, 12, end); }
void skip_rgb_byte(tds_reader& r, int, int64_t end) { skip(r, 3, end); }
void skip_name(tds_reader& r, int, int64_t end) { skip_string(r, end); }
void skip_spotlight(tds_reader& r, int, int64_t end) { skip(r, 20, end); }
void skip_camera(tds_reader& r, int, int64_t end) { skip(r, 32, end); }
void skip_frames(tds_reader& r, int, int64_t end) { skip(r, 8, end); }
void skip_object_number(tds_reader& r, int, int64_t end) { skip(r, 2, end); }
void skip_matrix(tds_reader& r, int, int64_t end) { skip(r, 36, end) && skip(r, 12, end); }

void skip_face_material(tds_reader& r, int, int64_t end)
{
    uint16_t n;
    if (skip_string(r, end) && read_u16(r, n, end))
        skip(r, int64_t(n) * 2, end);
}

void skip_mappings(tds_reader& r, int, int64_t end)
{
    uint16_t n;
    if (read_u16(r, n, end))
        skip(r, int64_t(n) * 8, end);
}

void skip_smoothings(tds_reader& r, int, int64_t end)
{
    // Ends when fewer than 4 bytes are left, as skip then fails. With 10 bytes it skips twice and
    // leaves 2 for walk_chunks to pass over.
    while (r.pos < end && skip(r, 4, end)) {
    }
}

void skip_track_name(tds_reader& r, int, int64_t end)
{
    if (skip_string(r, end))
        skip(r, 6, end);
}

void read_light(tds_reader& r, int depth, int64_t end)
{
    // What follows the 12 bytes is walked as sub-chunks. The depth needs no increase here, since
    // walk_chunks already added 2 when it called the handler.
    if (skip(r, 12, end))
        walk_chunks(r, depth, end);
}

// A key track: 10 bytes, u16 key count, 2 bytes, then per key a u16 frame, a u32 flags word, one
// f32 per set flag bit and the key's value bytes.
void skip_key_track(tds_reader& r, int64_t end, int value_bytes)
{
    uint16_t keys;
    if (!skip(r, 10, end) || !read_u16(r, keys, end) || !skip(r, 2, end))
        return;
    // The key count is not checked against the chunk beforehand; a count that is too large ends at
    // the first key that does not fit.
    for (uint32_t k = 0; k < keys; ++k) {
        uint16_t frame;
        uint32_t flags;
        if (!read_u16(r, frame, end) || !read_u32(r, flags, end))
            return;
        // The size of a key depends on its flags: flags 0x5 have two bits set, so a position key
        // skips 2 * 4 + 12 = 20 bytes here.
        if (!skip(r, int64_t(__builtin_popcount(flags)) * 4 + value_bytes, end))
            return;
    }
}

void skip_position_keys(tds_reader& r, int, int64_t end) { skip_key_track(r, end, 12); }
void skip_rotation_keys(tds_reader& r, int, int64_t end) { skip_key_track(r, end, 16); }
void skip_scale_keys(tds_reader& r, int, int64_t end) { skip_key_track(r, end, 12); }

const char* kind_label(int kind)
{
    switch (kind) {
    case kind_launch: return "launch point";
    case kind_hull: return "hull";
    case kind_emitter: return "emitter";
    default: return "dropped";
    }
}

int kind_of_name(char first)
{
    // The cast is needed because tolower is undefined for negative char values. An empty name
    // passes 0 and becomes kind_other.
    switch (std::tolower(static_cast<unsigned char>(first))) {
    case 'o': return kind_dropped_o;
    case 'x': return kind_launch;
    case 'k': return kind_hull;
    case 'f': return kind_emitter;
    default: return kind_other;
    }
}

// The vertex table of a kept kind, or null for the dropped kinds.
mesh_vertex* kind_vertices(tds_reader& r, uint32_t*& count)
{
    // Hands back both the table and, through `count`, its fill counter, so a caller can append and
    // then raise the counter. For dropped kinds both are null and `count` must not be followed.
    mesh_geometry& g = *r.g;
    switch (r.kind) {
    case kind_launch: count = &g.launch_count; return g.launch_points;
    case kind_hull: count = &g.hull_vertex_count; return g.hull_vertices;
    case kind_emitter: count = &g.emitter_vertex_count; return g.emitter_vertices;
    default: count = nullptr; return nullptr;
    }
}

void read_object_block(tds_reader& r, int depth, int64_t end)
{
    int64_t name_start = r.pos;
    size_t len = 0;
    uint8_t c = 1;
    r.object_name[0] = 0;
    while (c != 0) {
        if (!read_exact(r, &c, 1, end)) {
            fail(r, "the object name at offset %lld is not terminated within its chunk", (long long)name_start);
            return;
        }
        // Keeps at most 32 characters but reads on to the zero byte, because the sub-chunks start
        // right after it. Unprintable bytes become '?', which keeps them out of messages and makes
        // the object kind_other when one comes first.
        if (c != 0 && len + 1 < sizeof r.object_name)
            r.object_name[len++] = std::isprint(c) ? char(c) : '?';
    }
    r.object_name[len] = 0;
    r.kind = kind_of_name(r.object_name[0]);
    if (r.kind == kind_hull) {
        // The index is that of the last mesh, so the next one must stay below 32: indexes 0 to 31
        // are accepted and a 33rd k object is an error.
        if (r.g->hull_mesh_index + 1 >= int32_t(hull_mesh_capacity)) {
            fail(r, "too many hull objects (more than %u)", hull_mesh_capacity);
            return;
        }
        // A k object takes a mesh slot even if no faces follow; build_frm leaves such empty meshes
        // out.
        ++r.g->hull_mesh_index;
        r.g->hull_triangle_count[r.g->hull_mesh_index] = 0;
    }
    uint32_t* count;
    // Taken before any vertex of the object is read. Later vertex lists of the same object append
    // to the same run, so the base holds for all of them.
    r.object_base = kind_vertices(r, count) ? *count : 0;
    r.object_vertices = 0;
    r.in_object = true;
    walk_chunks(r, depth, end);
    // The object ends with its block: lists after it belong to no object (they are not added to
    // this one).
    r.in_object = false;
    r.kind = kind_other;
    r.object_vertices = 0;
    r.object_base = 0;
    r.object_name[0] = 0;
}

void read_vertex_list(tds_reader& r, int depth, int64_t end)
{
    if (!r.in_object)
        return; // outside any object block: skipped like an unknown chunk
    uint16_t n;
    if (!read_u16(r, n, end)) {
        fail(r, "the vertex list of object '%s' has no count", r.object_name);
        return;
    }
    // Printed before the count is checked, so the listing also shows the count of a list that is
    // then refused. The field width indents the line by `depth` spaces.
    if (r.listing)
        std::fprintf(r.listing, "%*sVertices: %d\n", depth, "", int(n));
    // Checked before anything is stored. Bytes left over after the last vertex are accepted, and
    // walk_chunks passes over them.
    if (int64_t(n) * 12 > end - r.pos) {
        fail(r, "the vertex list of object '%s' holds %u vertices but its chunk has room for %lld",
             r.object_name, unsigned(n), (long long)((end - r.pos) / 12));
        return;
    }
    uint32_t* count;
    mesh_vertex* table = kind_vertices(r, count);
    // Vertices of a dropped object are not stored, but they are counted so that its faces can
    // still be checked.
    if (!table) {
        skip(r, int64_t(n) * 12, end);
        r.object_vertices += n;
        return;
    }
    // The capacity is shared by all objects of a kind: with 8000 hull vertices stored, a k object
    // with 200 more is refused, as 8200 exceeds 8192.
    if (*count + n > kind_vertex_capacity) {
        fail(r, "too many %s vertices (more than %u)", kind_label(r.kind), kind_vertex_capacity);
        return;
    }
    // Vertices are read in batches of up to 256 to keep the stack buffer small; 600 vertices
    // arrive as 256, 256 and 88.
    uint8_t buf[12 * 256];
    for (uint32_t done = 0; done < n;) {
        uint32_t step = n - done < 256 ? n - done : 256;
        // No message is needed here: the list is known to fit its chunk, so only the stream can
        // fail, and read_exact reports that.
        if (!read_exact(r, buf, int64_t(step) * 12, end))
            return;
        for (uint32_t i = 0; i < step; ++i) {
            const uint8_t* p = buf + 12 * i;
            float x = get_f32(p), y = get_f32(p + 4), z = get_f32(p + 8);
            // Infinities and NaN are refused here, so build_frm computes normals and edge lengths
            // from finite coordinates only.
            if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
                fail(r, "vertex %u of object '%s' is not a finite number", r.object_vertices + done + i,
                     r.object_name);
                return;
            }
            // File vertex (1, 2, 3) is stored as (1, 3, 2). Exchanging two axes mirrors the mesh
            // while the corner order is kept, so this also decides which way the normals in
            // build_frm point. The entries lie beyond the counter until the whole list has been
            // read.
            table[*count + done + i] = {x, z, y};
        }
        done += step;
    }
    *count += n;
    r.object_vertices += n;
}

void read_face_list(tds_reader& r, int depth, int64_t end)
{
    if (!r.in_object)
        return; // outside any object block: skipped like an unknown chunk
    uint16_t n;
    if (!read_u16(r, n, end)) {
        fail(r, "the face list of object '%s' has no count", r.object_name);
        return;
    }
    if (r.listing)
        std::fprintf(r.listing, "%*sFaces: %d\n", depth, "", int(n));
    // A face record takes 8 bytes: three u16 corners and a fourth u16 that is not used.
    if (int64_t(n) * 8 > end - r.pos) {
        fail(r, "the face list of object '%s' holds %u faces but its chunk has room for %lld", r.object_name,
             unsigned(n), (long long)((end - r.pos) / 8));
        return;
    }
    mesh_geometry& g = *r.g;
    // Stays null for kinds other than hull and emitter: their faces are read and checked but not
    // stored.
    mesh_triangle* table = nullptr;
    uint32_t* count = nullptr;
    if (r.kind == kind_hull) {
        // This limit applies to each hull mesh separately, while the emitter limit below is shared
        // by all f objects.
        if (g.hull_triangle_count[g.hull_mesh_index] + n > hull_triangle_capacity) {
            fail(r, "hull object '%s' has too many triangles (more than %u)", r.object_name,
                 hull_triangle_capacity);
            return;
        }
        table = g.hull_triangles[g.hull_mesh_index];
        count = &g.hull_triangle_count[g.hull_mesh_index];
    } else if (r.kind == kind_emitter) {
        if (g.emitter_triangle_count + n > emitter_triangle_capacity) {
            fail(r, "too many emitter triangles (more than %u)", emitter_triangle_capacity);
            return;
        }
        table = g.emitter_triangles;
        count = &g.emitter_triangle_count;
    }
    uint8_t buf[8 * 256];
    for (uint32_t done = 0; done < n;) {
        uint32_t step = n - done < 256 ? n - done : 256;
        if (!read_exact(r, buf, int64_t(step) * 8, end))
            return;
        for (uint32_t i = 0; i < step; ++i) {
            const uint8_t* p = buf + 8 * i;
            uint16_t c[3] = {get_u16(p), get_u16(p + 2), get_u16(p + 4)};
            // Only vertices read so far count, so an object's vertex list must come before its
            // faces; a non-empty face list that comes first is an error.
            for (uint16_t v : c)
                if (v >= r.object_vertices) {
                    fail(r, "face %u of object '%s' uses vertex %u but the object has %u vertices", done + i,
                         r.object_name, unsigned(v), r.object_vertices);
                    return;
                }
            // The sums fit in 16 bits: a corner is below the object's vertex count, and base plus
            // count is at most 8192 for a kept kind.
            if (table)
                table[*count + done + i] = {uint16_t(c[0] + r.object_base), uint16_t(c[1] + r.object_base),
                                            uint16_t(c[2] + r.object_base)};
        }
        done += step;
    }
    // Raised only after every face has passed, so a refused list adds nothing to the count.
    if (count)
        *count += n;
    // The rest of the chunk is read as sub-chunks, so a remainder of 1 to 5 bytes is an error
    // here, unlike in a vertex list.
    walk_chunks(r, depth, end);
}

// A row without a handler is a container whose data starts directly with sub-chunks. A chunk with
// fields before its sub-chunks needs a handler that reads past them and then calls walk_chunks, as
// read_light does.
const chunk_entry chunk_table[] = {
    {0x0010, "RGB float", skip_rgb_float},
    {0x0011, "RGB byte", skip_rgb_byte},
    {0x4D4D, "Main", nullptr},
    {0x3D3D, "Object Mesh", nullptr},
    {0x1200, "Background color", nullptr},
    {0x2100, "Ambient color", nullptr},
    {0x4000, "Object Block", read_object_block},
    {0x4100, "Tri-Mesh", nullptr},
    {0x4110, "Vertex list", read_vertex_list},
    {0x4120, "Face list", read_face_list},
    {0x4130, "Face material", skip_face_material},
    {0x4140, "Mappings list", skip_mappings},
    {0x4150, "Smoothings", skip_smoothings},
    {0x4160, "Matrix", skip_matrix},
    {0x4600, "Light", read_light},
    {0x4610, "Spotlight", skip_spotlight},
    {0x4700, "Camera", skip_camera},
    {0xAFFF, "Material", nullptr},
    {0xA000, "Material name", skip_name},
    {0xA010, "Ambient color", nullptr},
    {0xA020, "Diffuse color", nullptr},
    {0xA030, "Specular color", nullptr},
    {0xA200, "Texture map", nullptr},
    {0xA230, "Bump map", nullptr},
    {0xA300, "Map filename", skip_name},
    {0xB000, "Keyframer data", nullptr},
    {0xB001, "No idea", nullptr},
    {0xB002, "Track info", nullptr},
    {0xB008, "Frames", skip_frames},
    {0xB010, "Track Obj. Name", skip_track_name},
    {0xB020, "Position keys", skip_position_keys},
    {0xB021, "Rotation keys", skip_rotation_keys},
    {0xB022, "Scale keys", skip_scale_keys},
    {0xB030, "Object number", skip_object_number},
};
// Adding or removing a row means changing this number too.
static_assert(sizeof chunk_table / sizeof chunk_table[0] == 34);

// Walks the chunks from the current position up to `end` (the parent's end). A chunk whose length
// is below its header's size or runs past its parent ends the walk with an error.
void walk_chunks(tds_reader& r, int depth, int64_t end)
{
    // Bounds the recursion, and with it the stack a file can use. Depth grows by 2 per level, so 0
    // to 64 are allowed and 66 fails.
    if (depth > chunk_depth_limit) {
        fail(r, "chunks nested too deeply at offset %lld", (long long)r.pos);
        return;
    }
    while (!r.failed && r.pos < end) {
        int64_t start = r.pos;
        uint8_t h[chunk_header_size];
        if (end - start < chunk_header_size) {
            fail(r, "a chunk header at offset %lld runs past %s", (long long)start,
                 end == r.file_size ? "the end of the file" : "its parent chunk");
            return;
        }
        if (!read_exact(r, h, chunk_header_size, end))
            return;
        uint16_t id = get_u16(h);
        uint32_t length = get_u32(h + 2);
        // The length includes the header, so 6 is an empty chunk. A length of 0 would leave the
        // position unchanged and the loop would never end.
        if (length < chunk_header_size) {
            fail(r, "chunk 0x%04X at offset %lld has a bad length (%u)", unsigned(id), (long long)start,
                 unsigned(length));
            return;
        }
        // Added in 64 bits, so a length near 4 GB cannot wrap round and pass the check against
        // `end`.
        int64_t next = start + int64_t(length);
        if (next > end) {
            fail(r, "chunk 0x%04X at offset %lld (length %u) runs past %s", unsigned(id), (long long)start,
                 unsigned(length), next > r.file_size ? "the end of the file" : "its parent chunk");
            return;
        }
        int row = find_chunk(id);
        // An unknown id is no error: its contents are passed over using its length.
        if (row >= 0) {
            if (chunk_table[row].handler)
                chunk_table[row].handler(r, depth + 2, next);
            else
                walk_chunks(r, depth + 2, next);
        }
        // Moves to the chunk's end whatever the handler consumed, which is why handlers may stop
        // early.
        r.pos = next;
    }
}

} // namespace

int find_chunk(uint16_t id)
{
    for (int i = 0; i < int(sizeof chunk_table / sizeof chunk_table[0]); ++i)
        if (chunk_table[i].id == id)
            return i;
    return -1;
}

void mesh_geometry_clear(mesh_geometry& g)
{
    g.launch_count = 0;
    g.hull_vertex_count = 0;
    // Makes the first k object mesh 0, and lets the mesh loop in build_frm run zero times when
    // there is none.
    g.hull_mesh_index = -1;
    for (uint32_t& n : g.hull_triangle_count)
        n = 0;
    g.emitter_vertex_count = 0;
    g.emitter_triangle_count = 0;
}

// After a failure `g` may hold the objects read before the error, so its contents are meant for
// use only when this returns true.
bool read_3ds(FILE* in, mesh_geometry& g, FILE* listing, std::string& error)
{
    mesh_geometry_clear(g);
    error.clear();
    tds_reader r{};
    r.in = in;
    r.g = &g;
    r.listing = listing;
    r.error = &error;
    r.kind = kind_other;
    // Needs a seekable stream. The final seek back to 0 makes the zeroed pos and stream_pos match
    // the real position.
    if (fseeko(in, 0, SEEK_END) != 0 || (r.file_size = ftello(in)) < 0 || fseeko(in, 0, SEEK_SET) != 0) {
        error = "cannot find the size of the file";
        return false;
    }
    if (r.file_size == 0) {
        error = "the file is empty";
        return false;
    }
    uint16_t first = 0;
    // A one-byte file skips this read, leaves `first` at 0 and is refused below as not being a 3DS
    // file.
    if (r.file_size >= 2 && !read_u16(r, first, r.file_size))
        return false;
    if (first != main_chunk_id) {
        error = "not a 3DS file (it does not start with a main chunk)";
        return false;
    }
    // The walker reads the main chunk's header again, so the position goes back to 0; read_exact
    // sees stream_pos at 2 and seeks. Chunks after the main one are walked as well and must be
    // well formed.
    r.pos = 0;
    walk_chunks(r, 0, r.file_size);
    return !r.failed;
}
