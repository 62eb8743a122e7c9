// Seeds of the meshport fuzz target: small generated .3ds scenes, and damaged copies of them.
#include "tools/mkfixture/fixture.h"

#include "tools/meshport/tds_writer.h"

#include <string>

namespace {

tds_object seed_object(const char* name, std::vector<mesh_vertex> vertices, std::vector<mesh_triangle> faces)
{
    tds_object o;
    o.name = name;
    o.vertices = std::move(vertices);
    o.faces = std::move(faces);
    return o;
}

tds_scene seed_scene(bool extras)
{
    tds_scene s;
    s.extras = extras;
    s.objects.push_back(seed_object("Kbody", {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 2, 0}}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}}));
    s.objects.push_back(seed_object("kwing", {{5, 0, 0}, {5, 0, 3}, {5, 4, 0}}, {{0, 1, 2}}));
    s.objects.push_back(seed_object("Xgun", {{1, 2, 3}, {-1, 2, 3}}, {}));
    s.objects.push_back(seed_object("fexh", {{0, 0, 0}, {1, 0, 0}, {0, 0, 5}}, {{0, 1, 2}}));
    s.objects.push_back(seed_object("ocam", {{9, 9, 9}}, {}));
    return s;
}

void put_u32_at(fixture_bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void seeds_meshport(const std::string& dir)
{
    fixture_bytes plain = tds_write_scene(seed_scene(false));
    fixture_write_file(dir + "/scene.3ds", plain);
    fixture_write_file(dir + "/scene-extras.3ds", tds_write_scene(seed_scene(true)));
    fixture_write_file(dir + "/empty-scene.3ds", tds_write_scene(tds_scene{}));

    // Offsets in `plain`: Main at 0, Object Mesh at 6, the Kbody object block at 12, its name at
    // 18, its tri-mesh at 24 and its vertex list at 30 (count at 36).
    fixture_bytes b = plain;
    b.resize(plain.size() / 2);
    fixture_write_file(dir + "/truncated.3ds", b);

    b = plain;
    put_u32_at(b, 14, 0);
    fixture_write_file(dir + "/zero-length.3ds", b);

    b = plain;
    put_u32_at(b, 8, uint32_t(plain.size()) + 100);
    fixture_write_file(dir + "/past-parent.3ds", b);

    b = plain;
    b[36] = 200; // vertex count larger than the list
    fixture_write_file(dir + "/vertex-count.3ds", b);

    tds_scene bad = seed_scene(false);
    bad.objects[1].faces.push_back({0, 1, 9}); // corner beyond the object's vertices
    fixture_write_file(dir + "/bad-corner.3ds", tds_write_scene(bad));
}
MKFIXTURE_SEEDS("meshport", seeds_meshport);

} // namespace
