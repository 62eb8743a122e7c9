// A small render mesh image built in memory for the scene pass and model draw tests.
#pragma once
#include "core/core.h"

#include <cstdint>
#include <cstring>
#include <vector>

struct test_polygon {
    uint8_t texture;
    uint8_t light[3];   // corners A, B, C
    uint16_t vertex[3]; // vertex indices (not yet x 24)
    float uv[3][2];
};

// Header, vertices, polygons, then one (u, v) pair per polygon corner.
inline std::vector<uint8_t> build_mesh(const std::vector<float>& xyz, const std::vector<test_polygon>& polygons,
                                       uint32_t light_vertex = 0)
{
    const uint32_t V = uint32_t(xyz.size() / 3), P = uint32_t(polygons.size());
    const uint32_t poly_at = MESH_HEADER_BYTES + V * MESH_VERTEX_BYTES;
    const uint32_t uv_at = poly_at + P * MESH_POLYGON_BYTES;
    std::vector<uint8_t> m(uv_at + P * 24, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&m[at], &v, 4); };
    put32(0, V);
    put32(4, P);
    put32(8, poly_at);
    put32(12, light_vertex * MESH_VERTEX_BYTES);
    if (!xyz.empty())
        std::memcpy(&m[MESH_HEADER_BYTES], xyz.data(), xyz.size() * 4);
    for (uint32_t i = 0; i < P; ++i) {
        const test_polygon& t = polygons[i];
        mesh_polygon p{};
        p.texture = t.texture;
        for (int k = 0; k < 3; ++k) {
            p.light[k] = t.light[k];
            p.vertex[k] = uint16_t(t.vertex[k] * VIEW_VERTEX_BYTES);
            p.uv[k] = uint16_t(uv_at + (i * 3 + k) * 8);
            std::memcpy(&m[p.uv[k]], t.uv[k], 8);
        }
        std::memcpy(&m[poly_at + i * MESH_POLYGON_BYTES], &p, sizeof p);
    }
    return m;
}
