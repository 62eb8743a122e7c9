// Model drawers of the secondary views (console camera models, the showroom's vehicles, the
// object view's single model) and the entries of the object view and the showroom, with the
// model preparation and the object view's polygon test that the Glide drawers (inset_glide.cpp)
// share.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/inset/inset.h"
#include "cockpit/inset/inset_paths.h"
#include "cockpit/inset/inset_span.h"
#include "detmath/convert.h"
#include "detmath/detmath.h"
#include "engine/soft/soft.h"
#include "shell/video.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include <cmath>
#include <cstring>

// The object view's own instance.
model_instance object_view_instance;


namespace {

constexpr int WINDOW = 128;
constexpr float TWO_PI = 6.2831853f;
constexpr int SHOWROOM_CAMERA = 10;

// A vertex reference that names a whole vertex of `vertices` transformed vertices.
inline bool vertex_reference_ok(uint16_t ref, uint32_t vertices)
{
    return ref % VIEW_VERTEX_BYTES == 0 && ref / VIEW_VERTEX_BYTES < vertices;
}

inline bool references_ok(const mesh_polygon& p, uint32_t vertices)
{
    return vertex_reference_ok(p.vertex[0], vertices) && vertex_reference_ok(p.vertex[1], vertices) &&
           vertex_reference_ok(p.vertex[2], vertices);
}


// The software texture of a model polygon: slot 256 + the class's first software slot + the
// texture number. A slot past the table, without texels, or with fewer loaded bytes than its
// drawn size needs is skipped (nullptr). `force128`: drawn as 128x128 whatever its size class.
struct model_texture {
    const uint16_t* texels;
    bool tex64;
};
model_texture polygon_texture(uint16_t class_code, uint8_t texture, bool force128)
{
    const int slot = SOFT_SLOT_FIRST + class_first_slot_soft[class_code & 255] + texture;
    if (slot >= TEXTURE_SLOT_COUNT)
        return {nullptr, false};
    const uint16_t* texels = texture_slot_texels(slot);
    const bool tex64 = !force128 && texture_slot_size[slot] == SIZE_64;
    const uint32_t needed = tex64 ? 64u * 64u * 2u : 128u * 128u * 2u;
    if (!texels || texture_slot_bytes[slot] < needed)
        return {nullptr, false};
    return {texels, tex64};
}

// Set-up vertices 0, 1, 2 take the polygon's references 2, 0 and 1.
constexpr int corner_of[3] = {2, 0, 1};

// Light (high nibble of the light byte) and (u, v) x scale of the three set-up vertices.
void setup_light_uv(const uint8_t* mesh, const mesh_polygon& p, float scale, bool with_light)
{
    for (int k = 0; k < 3; ++k) {
        const int c = corner_of[k];
        float uv[2];
        std::memcpy(uv, mesh + p.uv[c], sizeof uv);
        setup_vertex& v = setup_vertices[k];
        v.attr1 = with_light ? float(p.light[c] >> 4) : 0.0f;
        v.u = uv[0] * scale;
        v.v = uv[1] * scale;
    }
}

} // namespace

// Model preparation: the instance's rotation and position, turned into the view of camera
// record `camera`, then its vertices transformed and projected into model_view_vertices. The
// mesh's vertex count, or -1 when there is nothing to draw (no mesh, no camera, a mesh larger
// than the vertex buffer).
int64_t inset_model_prepare(const model_instance& mi, int32_t camera)
{
    const uint8_t* mesh = mi.mesh;
    const float* cam = camera_record_pose(camera);
    if (!mesh || !cam)
        return -1;
    const uint32_t vertex_count = mesh_vertex_count(mesh);
    if (vertex_count > uint32_t(MODEL_VIEW_VERTEX_CAPACITY))
        return -1;
    pose view;
    std::memcpy(&view, cam, sizeof view);
    instance_vertices_project(mi, view, model_view_vertices, vertex_count);
    return vertex_count;
}

namespace {

// The polygons of one prepared instance through the clipper and a triangle entry.
template <bool Showroom>
void model_polygons(const model_instance& mi, uint32_t vertex_count)
{
    const uint8_t* mesh = mi.mesh;
    const uint32_t polygon_count = mesh_polygon_count(mesh);
    for (uint32_t n = 0; n < polygon_count; ++n) {
        const mesh_polygon p = mesh_polygon_at(mesh, n);
        // The showroom draws every texture as 128x128 (its vehicle textures are listed so).
        const model_texture t = polygon_texture(mi.class_code, p.texture, Showroom);
        if (!t.texels || !references_ok(p, vertex_count))
            continue;
        current_texture = t.texels;
        setup_light_uv(mesh, p, t.tex64 ? 63.0f : 127.0f, true);
        // Near, far and window cut and the back-face test; a vertex at or behind the near plane
        // only reaches the set-up through the cut polygon.
        clip_near_far(model_view_vertices, p.vertex);
        if (poly_clipped_away == 1)
            continue;
        for (int k = 0; k < 3; ++k) {
            const view_vertex& w = model_view_vertices[p.vertex[corner_of[k]] / VIEW_VERTEX_BYTES];
            setup_vertex& v = setup_vertices[k];
            v.z = w.z;
            v.x = proj_scale_x * w.x - w.z / 2.0f;
            v.y = proj_scale_y * w.y - w.z / 2.0f;
            v.X = w.x;
            v.Y = w.y;
        }
        if constexpr (Showroom)
            viewer_tri_tex128();
        else if (t.tex64)
            inset_tri_tex64();
        else
            inset_tri_tex128();
    }
}

// Screen positions further out than this are not drawn by the object view (its edge rows are
// 16-bit and its rows signed): a model that spills that far is not a model its placement fits.
constexpr float OBJECT_REACH = 8192.0f;

// The object view's row range of the edge table just built, in signed rows cut to the window:
// the shared row range treats rows above the window as unsigned and cannot be used when a
// vertex lies above row 0.
bool object_rows(int32_t& first, int32_t& end)
{
    float top = screen_polygon[0].sy, bottom = top;
    for (int k = 1; k < 3; ++k) {
        top = std::fmin(top, screen_polygon[k].sy);
        bottom = std::fmax(bottom, screen_polygon[k].sy);
    }
    // Rounded as the edge walk rounds its rows.
    first = trunc_i32(double(top) + 0.5);
    end = trunc_i32(double(bottom) + 0.5);
    if (first < 0)
        first = 0;
    if (end > WINDOW)
        end = WINDOW;
    return first < end;
}

} // namespace

void inset_models_sw(int32_t instance)
{
    if (instance < 0 || uint32_t(instance) >= model_instance_count || instance >= MODEL_INSTANCE_CAPACITY)
        return;
    const model_instance& mi = model_instances[instance];
    const int64_t vertices = inset_model_prepare(mi, inset_camera);
    if (vertices < 0)
        return;
    model_polygons<false>(mi, uint32_t(vertices));
}

void viewer_models_sw()
{
    // The span rows of the whole screen, 300 bytes apart, all empty: head and last -1, the next
    // free word the first entry's.
    span_row_stride = 300;
    constexpr uint32_t words = 300 / 4;
    static_assert(480 * words <= md::span::SBUF_ROW_SLOTS * md::span::SBUF_ROW_WORDS);
    for (uint32_t r = 0; r < 480; ++r) {
        uint32_t* row = md::span::span_buffer + r * words;
        row[0] = 0xFFFFFFFFu;
        row[1] = 0xFFFFFFFFu;
        row[2] = 3;
    }
    const uint32_t count = model_instance_count < 3u ? model_instance_count : 3u;
    for (uint32_t k = 0; k < count; ++k) {
        const model_instance& mi = model_instances[k];
        const int64_t vertices = inset_model_prepare(mi, inset_camera);
        if (vertices >= 0)
            model_polygons<true>(mi, uint32_t(vertices));
    }
}

// The object view's model transformed and projected with current_object_matrix at the
// instance's position: its vertex count, or -1 when there is nothing to draw.
int64_t inset_object_prepare()
{
    const model_instance& mi = object_view_instance;
    const uint8_t* mesh = mi.mesh;
    if (!mesh)
        return -1;
    const uint32_t vertex_count = mesh_vertex_count(mesh);
    if (vertex_count > uint32_t(MODEL_VIEW_VERTEX_CAPACITY))
        return -1;
    object_matrix[9] = mi.x;
    object_matrix[10] = mi.y;
    object_matrix[11] = mi.z;
    inset_transform_project(mesh_vertices(mesh), model_view_vertices, object_matrix, int32_t(vertex_count));
    return vertex_count;
}

// The polygon's corners in set-up order (references 2, 0, 1): their transformed vertices in w
// and, when uv is given, their (u, v) pairs. False when a reference names no transformed vertex.
bool inset_polygon_corners(const uint8_t* mesh, const mesh_polygon& p, uint32_t vertex_count, const view_vertex* w[3],
                           float uv[3][2])
{
    if (!references_ok(p, vertex_count))
        return false;
    for (int k = 0; k < 3; ++k) {
        const int c = corner_of[k];
        w[k] = &model_view_vertices[p.vertex[c] / VIEW_VERTEX_BYTES];
        if (uv)
            std::memcpy(uv[k], mesh + p.uv[c], 2 * sizeof(float));
    }
    return true;
}

// The view vertices of the polygon's references 2, 0 and 1 in w, and whether the polygon is
// drawn: its references name transformed vertices, it lies in reach and it faces the viewer.
bool inset_object_polygon_front(const mesh_polygon& p, uint32_t vertex_count, const view_vertex* w[3])
{
    if (!inset_polygon_corners(nullptr, p, vertex_count, w, nullptr))
        return false;
    for (int k = 0; k < 3; ++k) {
        // No clipping here: a vertex at or behind the camera plane (put off screen by the
        // transform) or far outside the window leaves the polygon undrawn.
        if (!(w[k]->z > INSET_NEAR_Z && std::fabs(w[k]->sx) < OBJECT_REACH && std::fabs(w[k]->sy) < OBJECT_REACH))
            return false;
    }
    const double x0 = w[0]->sx, y0 = w[0]->sy;
    const double x1 = w[1]->sx, y1 = w[1]->sy;
    const double x2 = w[2]->sx, y2 = w[2]->sy;
    return (x0 - x1) * (y2 - y1) > (y0 - y1) * (x2 - x1);
}

void inset_object_setup_sw()
{
    if (!window_origin)
        return;
    const int64_t vertex_count = inset_object_prepare();
    if (vertex_count < 0)
        return;
    const model_instance& mi = object_view_instance;
    const uint8_t* mesh = mi.mesh;
    const uint32_t polygon_count = mesh_polygon_count(mesh);
    for (uint32_t n = 0; n < polygon_count; ++n) {
        const mesh_polygon p = mesh_polygon_at(mesh, n);
        const model_texture t = polygon_texture(mi.class_code, p.texture, false);
        const view_vertex* w[3];
        if (!t.texels || !inset_object_polygon_front(p, uint32_t(vertex_count), w))
            continue;
        for (int k = 0; k < 3; ++k) {
            screen_polygon[k] = clip_vertex{};
            screen_polygon[k].sx = w[k]->sx;
            screen_polygon[k].sy = w[k]->sy;
            screen_polygon[k].depth = w[k]->z;
        }
        screen_polygon[3] = screen_polygon[0];
        screen_polygon_count = 3;
        poly_edge_table_ranged();
        int32_t first, end;
        if (poly_clipped_away == 1 || !object_rows(first, end))
            continue;
        // The planes are fitted for the first drawn row (row 0 when the polygon starts above the
        // window) rather than stepped there from a row outside it.
        edge_first_row = uint32_t(first);
        edge_end_row = uint32_t(end);

        current_texture = t.texels;
        setup_light_uv(mesh, p, t.tex64 ? 63.0f : 127.0f, false);
        for (int k = 0; k < 3; ++k) {
            const float x = w[k]->x / 4.0f, y = w[k]->y / 4.0f, z = w[k]->z / 4.0f;
            setup_vertex& v = setup_vertices[k];
            v.z = z;
            v.x = proj_scale_x * x - z / 2.0f;
            v.y = proj_scale_y * y - z / 2.0f;
            v.X = x;
            v.Y = y;
        }
        if (!tri_gradients())
            continue;
        for (int32_t row = first; row < end; ++row) {
            // Edge entries are 16-bit; read as signed they give columns left of the window.
            int32_t left = int16_t(span_edge_table[row].left);
            int32_t right = int16_t(span_edge_table[row].right);
            if (left != right) {
                // Pixels outside the window's 128 columns are not drawn.
                if (left < 0)
                    left = 0;
                if (right > WINDOW)
                    right = WINDOW;
                span_row_address = window_origin + size_t(row) * row_pitch;
                span_depth_row = depth_buffer + size_t(row) * WINDOW;
                if (t.tex64)
                    object_span_tex64(left, right);
                else
                    object_span_tex128(left, right);
            }
            span_gradients.g.iz += span_gradients.row_iz;
            span_gradients.g.uz += span_gradients.row_uz;
            span_gradients.g.vz += span_gradients.row_vz;
        }
    }
}

void view_inset_object(uint8_t* address, int32_t x, int32_t y, int32_t object)
{
    // The call is recorded for the console page's tests, as the first entry of the view did.
    inset_last_call = inset_call{3, inset_last_call.count + 1, address, x, y, object, 0, 0, 0, 0};
    // The page passes the window's top-left pixel; rows are the cockpit surface's pitch apart.
    // Glide draws at (x, y) on the board and never reads the address.
    const size_t pitch = cockpit_pitch;
    if (glide_active && !inset_glide_bound())
        return;
    if (!glide_active) {
        if (!address || pitch < size_t(WINDOW) * 2)
            return;
        if (cockpit_surface) {
            const uint8_t* end = cockpit_surface + pitch * 480;
            if (address < cockpit_surface || address + pitch * (WINDOW - 1) + WINDOW * 2 > end)
                return;
        }
    }
    // An object index outside the table shows nothing.
    if (object < 0 || object >= OBJECT_CAPACITY)
        return;
    const game_object& o = objects[object];

    if (glide_active) {
        proj_centre_x = float(x) + 64.0f;
        proj_centre_y = float(y) + 64.0f;
        // In the constant colour the page's clear left (black), but at w = 10000, deep in the
        // game's table fog: the window shows the fog colour, and its depth becomes far.
        inset_glide_window(x, y, WINDOW, WINDOW, 0.0001f, 255.0f);
    } else {
        span_light_offset = 0;
        proj_centre_x = 64.0f;
        proj_centre_y = 64.0f;
        window_origin = address;
        for (int i = 0; i < WINDOW * WINDOW; ++i)
            depth_buffer[i] = 0xFFFF;
        row_pitch = pitch;
    }
    proj_scale_x = 256.0f;
    proj_scale_y = -256.0f;

    model_instance& mi = object_view_instance;
    mi = model_instance{};
    mi.z = 4.0f * o.radius;
    mi.pitch = o.pitch;
    mi.yaw = o.yaw;
    mi.roll = o.roll;
    object_matrix_set(&mi.x);

    // Line of sight from the viewing object (the object itself when the view object is not a
    // valid index: no turn).
    float dx = 0.0f, dy = 0.0f, dz = 0.0f;
    if (view_object >= 0 && view_object < OBJECT_CAPACITY) {
        const game_object& v = objects[view_object];
        dx = o.x - v.x;
        dy = o.y - v.y;
        dz = o.z - v.z;
    }
    mi.yaw = det_atan2(dx, dz);
    mi.pitch = det_atan2(dy, std::sqrt(dx * dx + dz * dz));
    mi.roll = 0.0f;
    points_rotate_inverse_instance(object_matrix, &mi.x, 3);

    mi.x = 0.0f;
    mi.y = 0.0f;
    mi.z = 4.0f * o.radius;
    mi.mesh = o.render_mesh;
    mi.class_code = o.class_code;
    if (glide_active)
        inset_object_setup_glide();
    else
        inset_object_setup_sw();
}

void view_model_full(const float* angles, uint8_t* surface, float turn, int32_t side)
{
    view_left = 0.0f;
    view_top = 0.0f;
    view_right = 640.0f;
    view_bottom = 480.0f;
    // The depth rows follow the surface's rows: a pitch beyond the depth buffer's 2048 bytes, or
    // one narrower than 640 pixels, draws nothing. Glide draws on the board and reads neither
    // the surface nor its pitch.
    const uint32_t side_byte = uint32_t(side) & 255;
    if (!angles || side_byte > 1)
        return;
    if (glide_active ? !inset_glide_bound() : (!surface || screen_pitch < 1280 || screen_pitch > 2048))
        return;
    const float* cam = camera_record_pose(SHOWROOM_CAMERA);
    if (!cam)
        return;

    proj_centre_x = 320.0f;
    proj_centre_y = 140.0f;
    if (glide_active) {
        // Alpha 0 under the source-alpha blend: the picture stays and only the depth goes far.
        inset_glide_window(0, 0, 640, 480, 0.00001f, 0.0f);
    } else {
        frame_row_pitch = float(screen_pitch);
        span_light_offset = 0;
        // The walker draws 1x1 into the screen from its top-left pixel. Span ends are exclusive,
        // so a whole row ends at 640: an end of 639 would mark rows still missing their last
        // pixel as full (later spans skip them) and never a row that is covered.
        window_origin = surface;
        row_pitch = screen_pitch;
        row_full_end = 640;
    }
    proj_scale_x = 256.0f;
    proj_scale_y = -256.0f;
    // The camera record goes back to what it was afterwards, for the console camera's models.
    const int32_t camera_before = inset_camera;
    inset_camera = SHOWROOM_CAMERA;

    pose view;
    std::memcpy(&view, cam, sizeof view);
    // Meshes: the scout of the side, the fast attack and the heavy attack vehicles.
    const int32_t base = viewer_model_base;
    const int32_t mesh_slot[3] = {base + int32_t(side_byte), base + 3, base + 2};
    for (int k = 0; k < 3; ++k) {
        const float a = turn + TWO_PI * float(k) / 3.0f;
        const float p[3] = {300.0f * det_sin(a), 0.0f, -300.0f * det_cos(a)};
        float m[12];
        view_transform_set(m, view, p);
        model_instance& mi = model_instances[k];
        mi = model_instance{};
        mi.x = m[9];
        mi.y = m[10];
        mi.z = m[11];
        mi.wx = p[0];
        mi.wy = p[1];
        mi.wz = p[2];
        mi.roll = angles[3 * k];
        mi.pitch = angles[3 * k + 1];
        mi.yaw = angles[3 * k + 2];
        const int32_t slot = mesh_slot[k];
        mi.mesh = slot >= 0 && slot < MODEL_TABLE_SIZE ? model_table[slot] : nullptr;
        mi.class_code = uint16_t(side_byte + 1 + 2 * uint32_t(k));
    }
    model_instance_count = 3;
    if (glide_active) {
        inset_models_glide();
    } else {
        viewer_models_sw();
        window_origin = nullptr;
    }
    inset_camera = camera_before;
}
