// Fuzz target: render meshes (".obj") and collision meshes (".frm") as the model loader checks
// them; an accepted render mesh is read the way the renderers read it, an accepted collision
// mesh block by block as its header names them; both are loaded into the model heap at an offset
// from the input.
#include "core/core.h"
#include "pack/pack.h"
#include "tools/mkpack/packbuild.h"

#include <cstdlib>
#include <cstring>
#include <vector>

bool fuzz_pack_open(std::vector<pack_input_file> files);

namespace {

float walk(const uint8_t* mesh, size_t size)
{
    (void)size;
    float sum = 0;
    const uint32_t V = mesh_vertex_count(mesh), P = mesh_polygon_count(mesh);
    const float* v = mesh_vertices(mesh);
    if (V) {
        uint32_t light;
        std::memcpy(&light, mesh + 12, 4);
        sum += v[light / 4];
        for (int k = 0; k < 16; ++k) {
            uint16_t g;
            std::memcpy(&g, mesh + 16 + 2 * k, 2);
            sum += v[g / 4 + 2];
        }
    }
    for (uint32_t i = 0; i < P; ++i) {
        const mesh_polygon& p = mesh_polygons(mesh)[i];
        for (int k = 0; k < 3; ++k) {
            sum += v[3 * (p.vertex[k] / 24) + 2];
            float uv[2];
            std::memcpy(uv, mesh + p.uv[k], 8);
            sum += uv[0] + uv[1];
        }
    }
    return sum;
}

// Every entry of every block an accepted collision mesh names.
float walk_frm(const uint8_t* frm)
{
    float sum = 0;
    auto u32 = [frm](uint32_t at) {
        uint32_t v;
        std::memcpy(&v, frm + at, 4);
        return v;
    };
    auto f32 = [frm](uint32_t at) {
        float v;
        std::memcpy(&v, frm + at, 4);
        return v;
    };
    const uint32_t vertices = u32(12);
    for (uint32_t i = 0; i < u32(vertices); ++i)
        sum += f32(vertices + 4 + 12 * i + 8);
    for (uint32_t w = 0; w < 2; ++w)
        if (const uint32_t at = u32(4 * w))
            for (uint32_t i = 0; i < u32(at); ++i)
                sum += f32(at + 4 + (w ? 24 : 12) * i);
    uint32_t p = u32(8);
    for (uint32_t f; (f = u32(p)) != 0;) {
        p += 4;
        for (uint32_t i = 0; i < f; ++i, p += 16)
            sum += f32(vertices + 4 + 12 * u32(p)) * f32(p + 4);
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The renderers read a mesh in place: give it its own aligned copy of exactly its size.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    std::memcpy(copy, data, size);
    if (render_mesh_check(copy, size) == 0) {
        volatile float sink = walk(copy, size);
        (void)sink;
    }
    if (collision_mesh_check(copy, size) == 0) {
        volatile float sink = walk_frm(copy);
        (void)sink;
    }
    std::free(copy);

    const std::vector<uint8_t> file(data, data + size);
    if (size >= 2 && fuzz_pack_open({{"m.obj", file}, {"m.frm", file}})) {
        if (!model_heap)
            model_heap = static_cast<uint8_t*>(std::calloc(MODEL_HEAP_BYTES, 1));
        const uint32_t offset = (uint32_t(data[0]) << 10 | uint32_t(data[1]) << 2) % MODEL_HEAP_BYTES;
        if (model_file_load("m.obj", offset, 5, 7)) {
            volatile float sink = walk(model_table[5], model_bytes[5]);
            (void)sink;
        }
        if (model_file_load("m.frm", offset & ~3u, 6, 0)) {
            volatile float sink = walk_frm(model_table[6]);
            (void)sink;
        }
    }
    return 0;
}
