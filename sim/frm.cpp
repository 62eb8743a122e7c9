// Checked views of ".frm" images.
#include "sim/frm.h"

#include "core/core.h"

namespace {

// A block of `count` entries of `entry` bytes after a uint32 count at `off`; false when it does not
// fit inside the image.
bool block(const uint8_t* image, uint32_t bytes, uint32_t off, uint32_t entry, const uint8_t** data,
           uint32_t* count)
{
    // Offset 0 marks an absent block. The order of the tests keeps bytes - off from wrapping.
    if (off == 0 || off >= bytes || bytes - off < 4)
        return false;
    const uint32_t n = frm_u32(image + off);
    // Dividing avoids the overflow a product could have. With 100 bytes, offset 16 and 12-byte
    // entries, 80 / 12 allows 6 entries and refuses 7.
    if (n > (bytes - off - 4) / entry)
        return false;
    *data = image + off + 4;
    *count = n;
    return true;
}

struct cached {
    const uint8_t* image = nullptr;
    uint32_t bytes = 0;
    bool ok = false;
    frm_view view;
};
// Entry m belongs to model_table[m], so both share one index.
cached cache[MODEL_TABLE_SIZE];
int last_hit = 0;

} // namespace

bool frm_view_parse(const uint8_t* image, uint32_t bytes, frm_view* out)
{
    *out = frm_view{};
    if (!image || bytes < 16)
        return false;
    frm_view v;
    // The hull comes first because the face corners below are checked against its count. A refused
    // block is emptied alone and the others stay usable.
    if (!block(image, bytes, frm_u32(image + 12), 12, &v.hull, &v.hull_count) || v.hull_count > FRM_HULL_VERTEX_MAX) {
        v.hull = nullptr;
        v.hull_count = 0;
    }
    if (!block(image, bytes, frm_u32(image + 4), 24, &v.segments, &v.segment_count)) {
        v.segments = nullptr;
        v.segment_count = 0;
    }
    if (!block(image, bytes, frm_u32(image + 0), 12, &v.launch, &v.launch_count)) {
        v.launch = nullptr;
        v.launch_count = 0;
    }
    // Hull meshes: walk to the closing zero count, every face inside the image and every corner a
    // hull vertex.
    const uint32_t off = frm_u32(image + 8);
    if (off != 0 && off < bytes && v.hull_count > 0) {
        uint32_t p = off, meshes = 0, faces = 0;
        bool good = false;
        // p never passes bytes, so this subtraction cannot wrap.
        while (bytes - p >= 4) {
            const uint32_t f = frm_u32(image + p);
            p += 4;
            if (f == 0) {
                good = true;
                break;
            }
            if (f > (bytes - p) / 16 || f > FRM_HULL_FACE_MAX - faces)
                break;
            bool corners = true;
            for (uint32_t k = 0; k < f && corners; ++k)
                corners = frm_u32(image + p + 16 * k) < v.hull_count;
            if (!corners)
                break;
            p += 16 * f;
            ++meshes;
            faces += f;
        }
        // Without the closing zero, the meshes walked so far are dropped as well.
        if (good && meshes > 0) {
            v.planes = image + off;
            v.mesh_count = meshes;
            v.face_count = faces;
        }
    }
    *out = v;
    // The result is true even if every block was refused; it is false only for a null image or one
    // too short for its four offsets.
    return true;
}

void frm_views_reset()
{
    // Lookups compare only address and size, so a new model of equal size at the same address
    // would otherwise keep the old view.
    for (cached& c : cache)
        c = cached{};
    last_hit = 0;
}

bool frm_view_get(const uint8_t* mesh, frm_view* out)
{
    if (!mesh) {
        *out = frm_view{};
        return false;
    }
    int m = -1;
    // Repeated queries for one model skip the search; last_hit is only ever 0 or a found index.
    if (model_table[last_hit] == mesh)
        m = last_hit;
    else
        for (int k = 0; k < MODEL_TABLE_SIZE; ++k)
            if (model_table[k] == mesh) {
                m = k;
                break;
            }
    if (m < 0) {
        *out = frm_view{};
        return false;
    }
    last_hit = m;
    cached& c = cache[m];
    // A failed check is cached too, so a bad image is not parsed again on each call.
    if (c.image != mesh || c.bytes != model_bytes[m]) {
        c.image = mesh;
        c.bytes = model_bytes[m];
        c.ok = frm_view_parse(mesh, c.bytes, &c.view);
    }
    *out = c.view;
    return c.ok;
}
