// Render meshes (".obj"), collision meshes (".frm") and the model table.
#include "core/core.h"

#include "pack/pack.h"
#include "system/bytes.h"
#include "system/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Fills one heap block with the meshes read from the pack, packed one after another on 4-byte
// boundaries, and notes address, size and file name by model slot. models_load drives it: each
// file goes through load to model_file_load, which runs render_mesh_check or collision_mesh_check
// on the bytes before the slot is set. Slots may share a mesh, because the copy helpers duplicate
// the pointer and not the data. The table points into the heap, so freeing the heap means clearing
// the table too.
uint8_t* model_heap;
uint8_t* model_table[MODEL_TABLE_SIZE];
uint32_t model_bytes[MODEL_TABLE_SIZE];
// Class code to model slot. Loads with class 0 also write here, so entry 0 just holds the last
// such slot.
uint16_t class_model_index[256];
int32_t viewer_model_base;
static char model_files[MODEL_TABLE_SIZE][32]; // the file each slot was loaded from (or tried)

namespace {

bool ends_with(const char* name, const char* ext)
{
    const size_t n = std::strlen(name), e = std::strlen(ext);
    return n >= e && std::strcmp(name + n - e, ext) == 0;
}

// A vertex byte offset (from the vertex array) that names a whole vertex of the mesh.
bool vertex_offset_ok(uint32_t offset, uint32_t vertices)
{
    // The 64-bit sum keeps an offset near 2^32 from wrapping round to a small, acceptable one.
    return offset % 4 == 0 && uint64_t(offset) + MESH_VERTEX_BYTES <= uint64_t(vertices) * MESH_VERTEX_BYTES;
}

struct model_entry {
    const char* file;
    int16_t model;
    int16_t class_code; // entered by the load (0: none)
};

// The model list in load order; the copies and explicit class entries follow in models_load.
const model_entry MODEL_LIST_A[] = {
    {"esc0.obj", 0, 1},       {"esc0.frm", 1, 0},       {"psc0.obj", 2, 2},       {"psc0.frm", 3, 0},
    {"fast0.obj", 4, 3},      {"fast0.frm", 5, 0},      {"heavy0.obj", 6, 5},     {"heavy0.frm", 7, 0},
    {"capsule.obj", 8, 23},   {"capsule.frm", 9, 0},    {"dock.obj", 10, 66},     {"dock.frm", 11, 0},
    {"repair.obj", 12, 15},   {"repair.frm", 13, 0},    {"drone.obj", 14, 11},    {"drone.frm", 15, 0},
    {"tanker.obj", 16, 9},    {"tanker.frm", 17, 0},    {"trans.obj", 18, 7},     {"trans.frm", 19, 0},
    {"stingray.obj", 20, 13}, {"stingray.frm", 21, 0},  {"turret0.obj", 22, 19},  {"turret0.frm", 23, 0},
    {"recon.obj", 24, 17},    {"recon.frm", 25, 0},     {"sonar.obj", 26, 63},    {"sonar.frm", 27, 0},
    {"lada.obj", 28, 31},     {"lada.frm", 29, 0},      {"alap.obj", 30, 65},     {"alap.frm", 31, 0},
    {"hal.obj", 32, 180},     {"laser1.obj", 33, 171},  {"m1.obj", 34, 156},      {"dmf.obj", 35, 158},
    {"torpedo.obj", 36, 154}, {"missile0.obj", 37, 153}, {"flare.obj", 38, 155},  {"swfej.obj", 39, 159},
    {"mine.obj", 40, 163},    {"mineuszo.obj", 41, 164}, {"tolattyu.obj", 42, 161}, {"electric.obj", 43, 162},
    {"bugyos.obj", 44, 165},  {"mx2.obj", 45, 157},     {"mx.obj", 46, 160},      {"gun.obj", 47, 21},
    {"gun.frm", 48, 0},       {"db1.obj", 49, 206},     {"db2.obj", 50, 0},       {"db3.obj", 51, 0},
    {"db4.obj", 52, 0},       {"db5.obj", 53, 0},       {"db6.obj", 54, 0},       {"db7.obj", 55, 0},
    {"db8.obj", 56, 0},       {"db9.obj", 57, 0},       {"db10.obj", 58, 0},      {"db11.obj", 59, 0},
    {"db12.obj", 60, 0},      {"db13.obj", 61, 0},      {"base0.obj", 62, 51},    {"base0.frm", 63, 0},
    {"base1.obj", 64, 53},    {"base1.frm", 65, 0},     {"base2.obj", 66, 55},    {"base2.frm", 67, 0},
    {"base3.obj", 68, 57},    {"base3.frm", 69, 0},     {"base4.obj", 70, 59},    {"base4.frm", 71, 0},
    {"base5.obj", 72, 61},    {"base5.frm", 73, 0},     {"b0roncs.obj", 74, 99},  {"b0roncs.frm", 75, 0},
    {"b1roncs.obj", 76, 0},   {"b1roncs.frm", 77, 0},   {"b2roncs.obj", 78, 0},   {"b2roncs.frm", 79, 0},
    {"b3roncs.obj", 80, 0},   {"b3roncs.frm", 81, 0},   {"b1roncs.obj", 82, 0},   {"b4roncs.frm", 83, 0},
    {"b5roncs.obj", 84, 0},   {"b5roncs.frm", 85, 0},   {"base0b.obj", 86, 231},  {"base0j.obj", 87, 233},
    {"base0f.obj", 88, 235},  {"bigrock.obj", 89, 101}, {"bigrock.frm", 90, 0},   {"szikla1.obj", 91, 0},
    {"szikla1.frm", 92, 0},   {"szikla2.obj", 93, 0},   {"szikla2.frm", 94, 0},
};

// Class entries set right after a model is loaded: {after model, class, model}.
struct explicit_entry {
    int16_t after, class_code, model;
};
// Gives a slot a second class: {4, 4, 4} makes class 4 use slot 4, which the list has already
// entered for class 3.
const explicit_entry EXPLICIT[] = {
    {4, 4, 4},    {6, 6, 6},    {8, 24, 8},   {12, 16, 12}, {14, 12, 14}, {16, 10, 16},
    {18, 8, 18},  {20, 14, 20}, {22, 20, 22}, {24, 18, 24}, {26, 64, 26}, {47, 22, 47},
};

// Both slots then share the same bytes, so editing one mesh in place changes the other. The source
// must be loaded first; an empty source gives an empty copy.
void copy_model(int to, int from)
{
    model_table[to] = model_table[from];
    model_bytes[to] = model_bytes[from];
    std::memcpy(model_files[to], model_files[from], sizeof model_files[to]);
}

void copy_pair(int to, int from)
{
    copy_model(to, from);
    copy_model(to + 1, from + 1);
}

// Bytes of the heap used so far; models_load sets it back to 0.
uint32_t heap_offset;

void load(const char* file, int model, int class_code)
{
    if (model >= 0 && model < MODEL_TABLE_SIZE)
        std::snprintf(model_files[model], sizeof model_files[model], "%s", file);
    // Rounds up to a multiple of 4 (13 becomes 16, 16 stays), because the mesh accessors read
    // floats and polygon records in place. A failed load adds 0, so the next file takes the same
    // room.
    heap_offset = (heap_offset + 3u) & ~3u;
    heap_offset += model_file_load(file, heap_offset, model, class_code);
}

} // namespace

int render_mesh_check(const uint8_t* data, size_t size)
{
    if (!data || size < MESH_HEADER_BYTES)
        return ERROR_MODEL;
    const uint32_t V = get_le32(data), P = get_le32(data + 4), poly = get_le32(data + 8), light = get_le32(data + 12);
    if (MESH_HEADER_BYTES + uint64_t(V) * MESH_VERTEX_BYTES > size)
        return ERROR_MODEL;
    // The polygon offset counts from the file start and must be aligned, since mesh_polygons casts
    // that address to a struct pointer.
    if (poly % 4 != 0 || uint64_t(poly) + uint64_t(P) * MESH_POLYGON_BYTES > size)
        return ERROR_MODEL;
    // Without vertices these offsets have nothing to name and are skipped; any polygon then fails
    // below, as no vertex number is less than 0.
    if (V > 0) {
        if (!vertex_offset_ok(light, V))
            return ERROR_MODEL;
        for (int k = 0; k < 16; ++k)
            if (!vertex_offset_ok(get_le16(data + 16 + 2 * k), V))
                return ERROR_MODEL;
    }
    for (uint32_t i = 0; i < P; ++i) {
        const uint8_t* p = data + poly + size_t(i) * MESH_POLYGON_BYTES;
        for (int k = 0; k < 3; ++k) {
            // ref is a vertex number times VIEW_VERTEX_BYTES, not an offset into the file's own
            // vertices: with V = 10 the largest accepted is 9 * VIEW_VERTEX_BYTES. uv is a byte
            // offset from the file start with 8 readable bytes behind it.
            const uint16_t ref = get_le16(p + 4 + 2 * k), uv = get_le16(p + 10 + 2 * k);
            if (ref % VIEW_VERTEX_BYTES != 0 || ref / VIEW_VERTEX_BYTES >= V)
                return ERROR_MODEL;
            if (uv % 4 != 0 || uint64_t(uv) + 8 > size)
                return ERROR_MODEL;
        }
    }
    return 0;
}

namespace {

// A block of a uint32 count and that many `entry`-byte entries at `off`; its count, or -1 when
// the block does not lie inside the image.
int64_t frm_block(const uint8_t* data, size_t size, uint32_t off, uint32_t entry)
{
    // Offsets below 16 would fall in the header. The test against size comes before the
    // subtraction, which would otherwise wrap.
    if (off < 16 || off > size || size - off < 4)
        return -1;
    const uint32_t n = get_le32(data + off);
    // Divides the room left instead of multiplying the count, which could overflow. With size 100,
    // off 40 and 12-byte entries, 56 bytes remain, so a count of 4 passes and 5 gives -1.
    return n > (size - off - 4) / entry ? -1 : int64_t(n);
}

} // namespace

// The header is four offsets: two optional blocks (0 means absent), the face groups and the vertex
// block. The vertex count is taken first because the faces are checked against it.
int collision_mesh_check(const uint8_t* data, size_t size)
{
    if (!data || size < 16)
        return ERROR_MODEL;
    const int64_t vertices = frm_block(data, size, get_le32(data + 12), 12);
    if (vertices < 0)
        return ERROR_MODEL;
    for (int w = 0; w < 2; ++w) {
        const uint32_t off = get_le32(data + 4 * w);
        if (off != 0 && frm_block(data, size, off, w == 0 ? 12 : 24) < 0)
            return ERROR_MODEL;
    }
    uint32_t p = get_le32(data + 8);
    if (p < 16 || p > size)
        return ERROR_MODEL;
    // Each group is a count and that many 16-byte faces; a zero count ends the list. p never
    // passes size, so size - p cannot wrap, and each round moves at least 4 bytes on.
    for (;;) {
        if (size - p < 4)
            return ERROR_MODEL; // no closing zero count
        const uint32_t faces = get_le32(data + p);
        p += 4;
        if (faces == 0)
            return 0;
        if (faces > (size - p) / 16)
            return ERROR_MODEL;
        // Only the first word of a face is tested, as a vertex number. The loop leaves p on the
        // next group's count.
        for (uint32_t k = 0; k < faces; ++k, p += 16)
            if (get_le32(data + p) >= uint64_t(vertices))
                return ERROR_MODEL;
    }
}

// These accessors test no bounds; they rely on a mesh that render_mesh_check has accepted.
uint32_t mesh_vertex_count(const uint8_t* mesh) { return get_le32(mesh); }
uint32_t mesh_polygon_count(const uint8_t* mesh) { return get_le32(mesh + 4); }
const float* mesh_vertices(const uint8_t* mesh) { return reinterpret_cast<const float*>(mesh + MESH_HEADER_BYTES); }
const mesh_polygon* mesh_polygons(const uint8_t* mesh)
{
    return reinterpret_cast<const mesh_polygon*>(mesh + get_le32(mesh + 8));
}

// Returns the bytes used at offset, or 0 when nothing was loaded; the slot and class entry then
// keep their former values. The caller aligns offset.
uint32_t model_file_load(const char* name, uint32_t offset, int model, int class_code)
{
    if (!model_heap || model < 0 || model >= MODEL_TABLE_SIZE || class_code < 0 || class_code > 255)
        return 0;
    const uint32_t size = pack_file_size(name);
    if (size == 0) {
        // A missing mesh is skipped; an empty one in the pack is damaged and refused.
        if (pack_file_present(name)) {
            asset_refused(name, "an empty mesh file");
            error_code_add(ERROR_MODEL);
        }
        return 0;
    }
    if (uint64_t(offset) + size > MODEL_HEAP_BYTES) {
        asset_refused(name, "the mesh does not fit in the model heap");
        error_code_add(ERROR_MODEL);
        return 0;
    }
    // The file is read straight into the heap and checked there. Refused bytes stay behind but no
    // slot points to them, and the next load overwrites them.
    uint8_t* at = model_heap + offset;
    // A collision mesh is checked here too, though the simulation reads it through its own bounded
    // view: a cut or damaged one is refused by name at the level start instead of leaving an
    // object without a hull, launch points or trails unnoticed.
    if (pack_read(name, at, size) != size || (ends_with(name, ".obj") && render_mesh_check(at, size) != 0) ||
        (ends_with(name, ".frm") && collision_mesh_check(at, size) != 0)) {
        asset_refused(name, "a malformed mesh");
        error_code_add(ERROR_MODEL);
        return 0;
    }
    model_table[model] = at;
    model_bytes[model] = size;
    class_model_index[class_code] = uint16_t(model);
    return size;
}

const char* model_file_name(int model)
{
    return model >= 0 && model < MODEL_TABLE_SIZE ? model_files[model] : "";
}

// Returns 0 only when the heap cannot be allocated. A missing or refused file leaves its slot
// unset and loading goes on.
int models_load()
{
    if (!model_heap) {
        model_heap = static_cast<uint8_t*>(std::calloc(MODEL_HEAP_BYTES, 1));
        if (!model_heap)
            return 0;
    }
    // Filling restarts at the heap's beginning, so slots from an earlier load must be cleared
    // before, as render_assets_load does through assets_release.
    heap_offset = 0;
    for (const model_entry& m : MODEL_LIST_A) {
        load(m.file, m.model, m.class_code);
        for (const explicit_entry& e : EXPLICIT)
            if (e.after == m.model)
                class_model_index[e.class_code] = uint16_t(e.model);
    }
    // Destroyed-vehicle stages: five blocks of eight (.obj, .frm) pairs.
    load("scoutD1.obj", 95, 0);
    load("scoutD1.frm", 96, 0);
    // Slots 97 to 110 repeat the pair in 95 and 96.
    for (int k = 1; k < 8; ++k)
        copy_pair(95 + 2 * k, 95);
    for (int base : {111, 127}) {
        const char* stem = base == 111 ? "fast" : "heavy";
        for (int s = 0; s < 3; ++s) {
            char obj[32], frm[32];
            std::snprintf(obj, sizeof obj, "%sD%d.obj", stem, s + 1);
            std::snprintf(frm, sizeof frm, "%sD%d.frm", stem, s + 1);
            load(obj, base + 2 * s, 0);
            load(frm, base + 2 * s + 1, 0);
        }
        // Three stages are loaded, the third also serves as the fourth, and the four pairs are
        // then repeated. For base 111, slots 117 and 118 copy 115 and 116, then 119 to 126 copy
        // 111 to 118, so this copy must come first.
        copy_pair(base + 6, base + 4);
        for (int k = 0; k < 4; ++k)
            copy_pair(base + 8 + 2 * k, base + 2 * k);
    }
    for (int base : {143, 159}) {
        const char* stem = base == 143 ? "tankerD2" : "transD2";
        char obj[32], frm[32];
        std::snprintf(obj, sizeof obj, "%s.obj", stem);
        std::snprintf(frm, sizeof frm, "%s.frm", stem);
        load(obj, base, 0);
        load(frm, base + 1, 0);
        for (int k = 1; k < 8; ++k)
            copy_pair(base + 2 * k, base);
    }
    load("stuff.obj", 175, 102);
    load("stuff.frm", 176, 0);

    // The viewer loads its own copies of these files because the scaling below edits vertices in
    // place; sharing slots would shrink the other models too.
    viewer_model_base = 177;
    static const char* const viewer_files[4] = {"esc0.obj", "psc0.obj", "heavy0.obj", "fast0.obj"};
    static const float viewer_scales[4] = {0.6f, 0.6f, 0.55f, 0.6f};
    for (int k = 0; k < 4; ++k) {
        const uint32_t before = heap_offset;
        load(viewer_files[k], 177 + k, 0);
        // A failed load moves the offset only by the padding: from 101 it ends at 104, while a
        // 40-byte mesh would end at 144.
        if (heap_offset == ((before + 3u) & ~3u))
            continue; // missing or refused
        float* v = reinterpret_cast<float*>(model_table[177 + k] + MESH_HEADER_BYTES);
        // Counts floats, three to a vertex: 8 vertices give 24.
        const uint32_t n = 3 * mesh_vertex_count(model_table[177 + k]);
        for (uint32_t i = 0; i < n; ++i)
            v[i] *= viewer_scales[k];
    }
    return 1;
}
