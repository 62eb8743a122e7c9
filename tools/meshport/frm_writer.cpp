// The .frm writer: hull normals, emitter segments and the file layout.
//
//   header             u32 launch point block offset (0: none), u32 emitter segment block offset
//                      (0: none), u32 hull plane block offset, u32 hull vertex block offset (16)
//   hull vertex block  u32 VK, VK x {f32 x, y, z}
//   hull plane block   per hull mesh: u32 F, F x {u32 first corner, f32 normal x, y, z}; u32 0
//   launch points      u32 VX, VX x {f32 x, y, z}                       (only when VX > 0)
//   emitter segments   u32 NF, NF x {f32 x0, y0, z0, x1, y1, z1}        (only when NF > 0)
#include "tools/meshport/meshport.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr uint32_t frm_header_size = 16;
constexpr uint32_t frm_plane_record_size = 16;
constexpr uint32_t frm_segment_record_size = 24;

struct frm_header {
    uint32_t launch_offset;
    uint32_t emitter_offset;
    uint32_t plane_offset;
    uint32_t vertex_offset;
};
static_assert(sizeof(frm_header) == frm_header_size);
static_assert(sizeof(mesh_vertex) == 12);

void put_u32(uint8_t*& p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
    p += 4;
}

void put_f32(uint8_t*& p, float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_u32(p, u);
}

void put_vertex(uint8_t*& p, const mesh_vertex& v)
{
    put_f32(p, v.x);
    put_f32(p, v.y);
    put_f32(p, v.z);
}

// Unit normal of (a, b, c): (b - a) x (c - a), normalised. A triangle of zero area has none.
bool triangle_normal(const mesh_vertex& a, const mesh_vertex& b, const mesh_vertex& c, float out[3])
{
    double ux = double(b.x) - a.x, uy = double(b.y) - a.y, uz = double(b.z) - a.z;
    double vx = double(c.x) - a.x, vy = double(c.y) - a.y, vz = double(c.z) - a.z;
    double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!(len > 0.0) || !std::isfinite(len)) {
        out[0] = out[1] = out[2] = 0.0f;
        return false;
    }
    out[0] = float(nx / len);
    out[1] = float(ny / len);
    out[2] = float(nz / len);
    return true;
}

double dist2(const mesh_vertex& p, const mesh_vertex& q)
{
    double dx = double(p.x) - q.x, dy = double(p.y) - q.y, dz = double(p.z) - q.z;
    return dx * dx + dy * dy + dz * dz;
}

// The segment of an emitter triangle: from a to the corner opposite the shortest edge; a to c when
// a-b or c-b is strictly the shortest, else (a-c shortest, or ties) a to b.
void emitter_segment(const mesh_vertex& a, const mesh_vertex& b, const mesh_vertex& c, mesh_vertex& p0,
                     mesh_vertex& p1)
{
    double l0 = dist2(a, b), l1 = dist2(c, b), l2 = dist2(a, c);
    p0 = a;
    p1 = ((l0 < l1 && l0 < l2) || (l1 < l0 && l1 < l2)) ? c : b;
}

} // namespace

uint32_t build_frm(const mesh_geometry& g, std::vector<uint8_t>& out)
{
    const uint32_t vk = g.hull_vertex_count, vx = g.launch_count, nf = g.emitter_triangle_count;

    // Hull meshes with triangles, in order: a count of 0 ends the plane block, so an empty mesh
    // cannot be written without hiding the meshes after it. With none, one empty mesh is written.
    uint32_t meshes[hull_mesh_capacity];
    uint32_t mesh_count = 0;
    for (int32_t m = 0; m <= g.hull_mesh_index; ++m)
        if (g.hull_triangle_count[m] > 0)
            meshes[mesh_count++] = uint32_t(m);
    uint32_t plane_size = 4;
    for (uint32_t i = 0; i < mesh_count; ++i)
        plane_size += 4 + frm_plane_record_size * g.hull_triangle_count[meshes[i]];
    if (mesh_count == 0)
        plane_size += 4;

    frm_header h;
    h.vertex_offset = frm_header_size;
    h.plane_offset = frm_header_size + 4 + 12 * vk;
    uint32_t launch_at = h.plane_offset + plane_size;
    uint32_t emitter_at = launch_at + (vx > 0 ? 4 + 12 * vx : 0);
    h.launch_offset = vx > 0 ? launch_at : 0;
    h.emitter_offset = nf > 0 ? emitter_at : 0;
    uint32_t size = emitter_at + (nf > 0 ? 4 + frm_segment_record_size * nf : 0);

    out.resize(size);
    uint8_t* p = out.data();
    put_u32(p, h.launch_offset);
    put_u32(p, h.emitter_offset);
    put_u32(p, h.plane_offset);
    put_u32(p, h.vertex_offset);

    put_u32(p, vk);
    for (uint32_t i = 0; i < vk; ++i)
        put_vertex(p, g.hull_vertices[i]);

    uint32_t zero_area = 0;
    for (uint32_t i = 0; i < mesh_count; ++i) {
        uint32_t m = meshes[i];
        put_u32(p, g.hull_triangle_count[m]);
        for (uint32_t t = 0; t < g.hull_triangle_count[m]; ++t) {
            const mesh_triangle& tri = g.hull_triangles[m][t];
            float n[3];
            if (!triangle_normal(g.hull_vertices[tri.a], g.hull_vertices[tri.b], g.hull_vertices[tri.c], n))
                ++zero_area;
            put_u32(p, tri.a);
            put_f32(p, n[0]);
            put_f32(p, n[1]);
            put_f32(p, n[2]);
        }
    }
    if (mesh_count == 0)
        put_u32(p, 0);
    put_u32(p, 0);

    if (vx > 0) {
        put_u32(p, vx);
        for (uint32_t i = 0; i < vx; ++i)
            put_vertex(p, g.launch_points[i]);
    }
    if (nf > 0) {
        put_u32(p, nf);
        for (uint32_t i = 0; i < nf; ++i) {
            const mesh_triangle& tri = g.emitter_triangles[i];
            mesh_vertex p0, p1;
            emitter_segment(g.emitter_vertices[tri.a], g.emitter_vertices[tri.b], g.emitter_vertices[tri.c], p0,
                            p1);
            put_vertex(p, p0);
            put_vertex(p, p1);
        }
    }
    return zero_area;
}

bool meshport_convert_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& frm, std::string& error)
{
    if (size == 0) {
        error = "the file is empty";
        return false;
    }
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!in) {
        error = "cannot open the data as a stream";
        return false;
    }
    std::unique_ptr<mesh_geometry> g(new mesh_geometry);
    bool ok = read_3ds(in, *g, nullptr, error);
    std::fclose(in);
    if (ok)
        build_frm(*g, frm);
    return ok;
}

std::string frm_output_name(const std::string& input)
{
    size_t slash = input.rfind('/');
    size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = input.rfind('.');
    if (dot == std::string::npos || dot <= name_start)
        return input + ".frm";
    return input.substr(0, dot) + ".frm";
}

bool write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes, std::string& reason)
{
    static unsigned serial = 0;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    int err = 0;
    for (size_t done = 0; err == 0 && done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        else if (n == 0)
            err = EIO;
        else
            done += size_t(n);
    }
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err == 0)
        return true;
    unlink(tmp.c_str());
    reason = std::strerror(err);
    return false;
}
