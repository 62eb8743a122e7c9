// The Glide paths of the secondary views: the window polygons, the console camera view's scene
// (scene pass, terrain, then every model sorted by the board's depth buffer), the model drawer
// of the console camera view and the showroom, and the object view's set-up and triangle. All
// drawing goes through glide_api in screen coordinates; no surface address is read.
#include "cockpit/inset/inset.h"
#include "cockpit/inset/inset_paths.h"
#include "cockpit/inset/inset_span.h"
#include "detmath/convert.h"
#include "engine/glide/glide.h"
#include "engine/soft/soft.h"
#include "system/display.h"

#include <cstring>

// Byte offset, within the object view's mesh, of the current polygon's vertex references.
uint32_t object_polygon_offset;

namespace {

constexpr GrColor_t SEA_GREEN = 0x58BA9000u;
constexpr int WINDOW = 128;
// Glide slots are those with a palette in the palette buffer.
constexpr int32_t GLIDE_SLOTS = int32_t(PALETTE_BUFFER_BYTES / PALETTE_BYTES);


// A Glide slot with a palette and a downloaded texture; it becomes the current slot.
bool slot_select(int32_t slot)
{
    if (slot < 0 || slot >= GLIDE_SLOTS || texture_slot_bytes[slot] == 0)
        return false;
    glide_poly.texture_slot = slot;
    glide_poly.texture_address = uint32_t(texture_slot_address[slot]);
    return true;
}

// Set-up vertex k from a view vertex (view position, screen position or its near/far marker).
void setup_corner(int k, const view_vertex& w, float u, float v, float alpha, float colour)
{
    md::glide::setup_vertex& s = setup_triangle[k];
    s = md::glide::setup_vertex{};
    s.x = w.x;
    s.y = w.y;
    s.z = w.z;
    s.u = u;
    s.v = v;
    s.screen_x_word = w.sx_word;
    s.screen_y = w.sy;
    s.attr1 = alpha;
    s.attr2 = s.attr3 = s.attr4 = colour;
}

// The triangle of set-up vertices 0-2 (vertex 3 repeating 0) clipped, projected and drawn with
// the current slot's palette texture.
void setup_submit()
{
    setup_triangle[3] = setup_triangle[0];
    clip_project_triangle();
    glide_submit_clipped_triangle();
}

void object_polygons()
{
    const int64_t vertex_count = inset_object_prepare();
    if (vertex_count < 0)
        return;
    const model_instance& mi = object_view_instance;
    const uint8_t* mesh = mi.mesh;
    const int32_t first = class_first_slot_glide[mi.class_code & 255];
    inset_glide_palette_download(first);
    uint32_t list;
    std::memcpy(&list, mesh + 8, sizeof list);
    const uint32_t polygon_count = mesh_polygon_count(mesh);
    for (uint32_t n = 0; n < polygon_count; ++n) {
        const mesh_polygon p = mesh_polygon_at(mesh, n);
        const view_vertex* w[3];
        if (!inset_object_polygon_front(p, uint32_t(vertex_count), w) || !slot_select(first + p.texture))
            continue;
        clipped_polygon.count = 3;
        clipped_polygon.clipped_away = 0;
        for (int k = 0; k < 3; ++k) {
            glide_poly.vertices[k].x = w[k]->sx;
            glide_poly.vertices[k].y = w[k]->sy;
        }
        object_polygon_offset = list + n * MESH_POLYGON_BYTES + 4;
        inset_glide_tri();
    }
}

} // namespace

bool inset_glide_bound()
{
    const glide_api_table& g = glide_api;
    return g.grDrawPolygon && g.grDepthBufferFunction && g.guColorCombineFunction && g.grConstantColorValue &&
           g.grFogColorValue && g.grFogMode && g.grTexDownloadTable && g.grTexSource && g.grAlphaBlendFunction &&
           g.grAlphaCombine && g.grColorCombine;
}

void inset_glide_palette_download(int32_t slot)
{
    if (palette_buffer && slot >= 0 && slot < GLIDE_SLOTS)
        glide_api.grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, palette_buffer + size_t(slot) * 256);
}

// A width x height polygon at (x, y) in the constant colour at depth 1/w = oow: depth compare
// "always" while it draws, decal and "less" again afterwards.
void inset_glide_window(int32_t x, int32_t y, int32_t width, int32_t height, float oow, float alpha)
{
    const float left = float(x), top = float(y), right = left + float(width), bottom = top + float(height);
    const float xs[4] = {left, left, right, right}, ys[4] = {top, bottom, bottom, top};
    for (int k = 0; k < 4; ++k) {
        GrVertex& v = glide_poly.vertices[k];
        v = GrVertex{};
        v.x = xs[k];
        v.y = ys[k];
        v.oow = oow;
        v.a = alpha;
    }
    clipped_polygon.count = 4;
    clipped_polygon.clipped_away = 0;
    glide_api.grDepthBufferFunction(GR_CMP_ALWAYS);
    glide_draw_poly_flat();
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
    glide_api.grDepthBufferFunction(GR_CMP_LESS);
}

// The console camera window: sea green, which is also the fog colour while the view draws.
void inset_glide_camera_window(int32_t x, int32_t y)
{
    glide_api.grConstantColorValue(SEA_GREEN);
    glide_api.grFogColorValue(SEA_GREEN);
    inset_glide_window(x, y, WINDOW, WINDOW, 0.00001f, 255.0f);
}

// One terrain triangle: the vertex light goes to the alpha (which the opaque draw ignores) and
// the vertex colour is black.
void inset_glide_terrain_triangle(const view_vertex* const corners[3], const float* const pairs[3])
{
    for (int k = 0; k < 3; ++k)
        setup_corner(k, *corners[k], pairs[k][0], pairs[k][1], corners[k]->extra, 0.0f);
    setup_submit();
}

void inset_render_glide()
{
    inset_scene_pass_glide();
    inset_cells_glide();
    inset_models_glide();
}

// Table fog stays on: towards the sea green in the console camera view, towards the game's fog
// colour in the showroom.
void inset_models_glide()
{
    const uint32_t count =
        model_instance_count < uint32_t(MODEL_INSTANCE_CAPACITY) ? model_instance_count : uint32_t(MODEL_INSTANCE_CAPACITY);
    for (uint32_t i = 0; i < count; ++i) {
        const model_instance& mi = model_instances[i];
        const int64_t vertex_count = inset_model_prepare(mi, inset_camera);
        if (vertex_count < 0)
            continue;
        const int32_t first = class_first_slot_glide[mi.class_code & 255];
        inset_glide_palette_download(first);
        const uint32_t polygon_count = mesh_polygon_count(mi.mesh);
        for (uint32_t n = 0; n < polygon_count; ++n) {
            const mesh_polygon p = mesh_polygon_at(mi.mesh, n);
            const view_vertex* w[3];
            float uv[3][2];
            if (!inset_polygon_corners(mi.mesh, p, uint32_t(vertex_count), w, uv) || !slot_select(first + p.texture))
                continue;
            // The alpha plays no part in the opaque draw; it is set opaque.
            for (int k = 0; k < 3; ++k)
                setup_corner(k, *w[k], uv[k][0] * 255.0f, uv[k][1] * 255.0f, 255.0f, 255.0f);
            setup_submit();
        }
    }
}

void inset_object_setup_glide()
{
    glide_api.grFogMode(GR_FOG_DISABLE);
    object_polygons();
    glide_api.grFogMode(GR_FOG_WITH_TABLE);
}

// Glide vertices 0, 1, 2 take the polygon's references and (u, v) pairs 2, 0 and 1; their x and
// y were set by the caller. Nothing is clipped: the object view keeps its model in the window.
void inset_glide_tri()
{
    const uint8_t* mesh = object_view_instance.mesh;
    if (!mesh)
        return;
    mesh_polygon p;
    std::memcpy(&p.vertex, mesh + object_polygon_offset, sizeof p.vertex);
    std::memcpy(&p.uv, mesh + object_polygon_offset + sizeof p.vertex, sizeof p.uv);
    const view_vertex* w[3];
    float uv[3][2];
    if (!inset_polygon_corners(mesh, p, uint32_t(MODEL_VIEW_VERTEX_CAPACITY), w, uv))
        return;
    for (int k = 0; k < 3; ++k) {
        const float oow = 1.0f / w[k]->z;
        GrVertex& v = glide_poly.vertices[k];
        v.oow = oow;
        v.tmuvtx[0].oow = oow;
        v.tmuvtx[0].sow = uv[k][0] * 255.0f * oow;
        v.tmuvtx[0].tow = uv[k][1] * 255.0f * oow;
        v.r = v.g = v.b = 255.0f;
        v.x = glide_snap16(v.x);
        v.y = glide_snap16(v.y);
    }
    glide_draw_poly_pal8();
}
