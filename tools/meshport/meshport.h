// meshport: reads a .3ds scene and writes the .frm collision and mount-point mesh.
//
// Objects are sorted by the first letter of their name (either case): k objects are hull meshes,
// x objects give launch points (vertices only), f objects give emitter triangles; o objects and
// every other name are read and dropped. Vertices are kept with the file's y and z exchanged.
// An object ends with its block; vertex and face lists outside any object block are ignored.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct mesh_vertex {
    float x, y, z;
};

struct mesh_triangle {
    uint16_t a, b, c;
};

// Object kinds by the first letter of the object's name.
enum object_kind : int {
    kind_dropped_o = 0, // 'o'
    kind_launch = 1,    // 'x'
    kind_hull = 2,      // 'k'
    kind_emitter = 3,   // 'f'
    kind_other = 4,
};

constexpr uint32_t kind_vertex_capacity = 8192;   // vertices per kept kind
constexpr uint32_t hull_mesh_capacity = 32;       // k objects
constexpr uint32_t hull_triangle_capacity = 8192; // triangles per hull mesh
constexpr uint32_t emitter_triangle_capacity = 4096;
constexpr int chunk_depth_limit = 64; // listing depth (2 per nesting level)

// The geometry collected from one .3ds file. Large (about 2 MB): keep one and reuse it.
// Hull triangles index the shared hull vertex table; emitter triangles the emitter vertex table.
struct mesh_geometry {
    uint32_t launch_count;
    mesh_vertex launch_points[kind_vertex_capacity];
    uint32_t hull_vertex_count;
    mesh_vertex hull_vertices[kind_vertex_capacity];
    int32_t hull_mesh_index; // -1 before the first k object
    uint32_t hull_triangle_count[hull_mesh_capacity];
    mesh_triangle hull_triangles[hull_mesh_capacity][hull_triangle_capacity];
    uint32_t emitter_vertex_count;
    mesh_vertex emitter_vertices[kind_vertex_capacity];
    uint32_t emitter_triangle_count;
    mesh_triangle emitter_triangles[emitter_triangle_capacity];
};

// Empties the tables (counts only; the arrays are not touched).
void mesh_geometry_clear(mesh_geometry& g);

// Chunk table lookup: the row index of `id`, or -1 for an unknown chunk.
int find_chunk(uint16_t id);

// Reads a whole .3ds file from `in` (from offset 0 to its end) into `g`, which is cleared first.
// `listing`, when not null, receives the "Vertices: n" and "Faces: n" lines. A damaged file
// (chunk lengths out of bounds, counts larger than their data, corner indexes out of range,
// capacities exceeded, truncation) gives false and a message in `error`.
bool read_3ds(FILE* in, mesh_geometry& g, FILE* listing, std::string& error);

// The .frm image of collected geometry. Returns the number of hull triangles of zero area, whose
// normals are written as (0, 0, 0).
uint32_t build_frm(const mesh_geometry& g, std::vector<uint8_t>& out);

// Reads .3ds bytes and builds the .frm image; false and a message for a damaged file.
bool meshport_convert_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& frm,
                            std::string& error);

// The output name: the extension of the file name replaced by ".frm", or ".frm" appended when
// the file name has none (a leading dot does not start an extension).
std::string frm_output_name(const std::string& input);

// Writes `bytes` to `path` through a temporary file in the same folder and a rename, so an
// existing file is replaced only when the whole write succeeded. On failure `reason` holds the
// system's text for the error of the call that failed.
bool write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes, std::string& reason);

// The console program: meshport file.3ds [-verbose]. Returns the process exit code.
int meshport_main(int argc, char** argv);
