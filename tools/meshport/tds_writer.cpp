/*
 * Serializes a scene into a byte vector of nested, length-prefixed chunks. The put functions
 * append little-endian values at the end, and tds_begin and tds_end bracket them as a chunk, with
 * the builder's stack of open offsets tracking the nesting. Lengths are patched in when a chunk
 * closes, so no size is computed in advance. tds_write_scene drives everything: it opens the outer
 * chunks, calls the helpers in file order and returns the finished bytes.
 */
#include "tools/meshport/tds_writer.h"

#include <cstring>

void tds_put_u8(tds_builder& b, uint8_t v) { b.bytes.push_back(v); }

void tds_put_u16(tds_builder& b, uint16_t v)
{
    b.bytes.push_back(uint8_t(v));
    b.bytes.push_back(uint8_t(v >> 8));
}

void tds_put_u32(tds_builder& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.bytes.push_back(uint8_t(v >> (8 * i)));
}

void tds_put_f32(tds_builder& b, float v)
{
    uint32_t u;
    // Copies the bit pattern; a cast to uint32_t would convert the value and lose the fraction.
    std::memcpy(&u, &v, 4);
    tds_put_u32(b, u);
}

void tds_put_string(tds_builder& b, const std::string& s)
{
    b.bytes.insert(b.bytes.end(), s.begin(), s.end());
    b.bytes.push_back(0);
}

void tds_begin(tds_builder& b, uint16_t id)
{
    // Remembers where the header starts, because tds_end needs that offset to find the length
    // field. Offsets stay valid when the vector reallocates, as pointers would not.
    b.open.push_back(b.bytes.size());
    tds_put_u16(b, id);
    tds_put_u32(b, 0);
}

void tds_end(tds_builder& b)
{
    // Closes the innermost open chunk, so calls must pair with tds_begin in reverse order; with
    // nothing open, back() is undefined.
    size_t start = b.open.back();
    b.open.pop_back();
    // The length counts the 6-byte header and all nested chunks. In put_color_byte the inner chunk
    // is 6 + 3 = 9 and the outer one 6 + 9 = 15.
    uint32_t len = uint32_t(b.bytes.size() - start);
    // The + 2 skips the id, so only the placeholder zero is overwritten, low byte first.
    for (int i = 0; i < 4; ++i)
        b.bytes[start + 2 + size_t(i)] = uint8_t(len >> (8 * i));
}

namespace {

void put_color_byte(tds_builder& b, uint16_t id, uint8_t r, uint8_t g, uint8_t bl)
{
    tds_begin(b, id);
    tds_begin(b, 0x0011);
    tds_put_u8(b, r);
    tds_put_u8(b, g);
    tds_put_u8(b, bl);
    tds_end(b);
    tds_end(b);
}

void put_color_float(tds_builder& b, uint16_t id, float r, float g, float bl)
{
    tds_begin(b, id);
    tds_begin(b, 0x0010);
    tds_put_f32(b, r);
    tds_put_f32(b, g);
    tds_put_f32(b, bl);
    tds_end(b);
    tds_end(b);
}

void put_material(tds_builder& b)
{
    tds_begin(b, 0xAFFF);
    tds_begin(b, 0xA000);
    // tds_put_object writes this same name in its face material chunk; change both together.
    tds_put_string(b, "hull paint");
    tds_end(b);
    put_color_byte(b, 0xA010, 20, 30, 40);
    put_color_float(b, 0xA020, 0.5f, 0.5f, 0.6f);
    put_color_byte(b, 0xA030, 255, 255, 255);
    tds_begin(b, 0xA200);
    tds_begin(b, 0xA300);
    tds_put_string(b, "hull.tga");
    tds_end(b);
    tds_end(b);
    tds_begin(b, 0xA230);
    tds_begin(b, 0xA300);
    tds_put_string(b, "bump.tga");
    tds_end(b);
    tds_end(b);
    tds_end(b);
}

// A key track of one key with one flag bit set (one extra f32) and its value floats.
void put_key_track(tds_builder& b, uint16_t id, int values)
{
    tds_begin(b, id);
    for (int i = 0; i < 10; ++i)
        tds_put_u8(b, 0);
    tds_put_u16(b, 1);
    tds_put_u16(b, 0);
    tds_put_u16(b, 0);          // frame
    tds_put_u32(b, 0x00000001); // flags: one extra float
    tds_put_f32(b, 0.5f);
    for (int i = 0; i < values; ++i)
        tds_put_f32(b, 1.0f);
    tds_end(b);
}

void put_keyframer(tds_builder& b, const tds_scene& scene)
{
    tds_begin(b, 0xB000);
    tds_begin(b, 0xB008);
    tds_put_u32(b, 0);
    tds_put_u32(b, 100);
    tds_end(b);
    uint16_t number = 0;
    for (const tds_object& obj : scene.objects) {
        tds_begin(b, 0xB002);
        tds_begin(b, 0xB030);
        // Nodes are numbered from 0 in scene order, the order in which the objects themselves are
        // written.
        tds_put_u16(b, number++);
        tds_end(b);
        tds_begin(b, 0xB010);
        tds_put_string(b, obj.name);
        tds_put_u16(b, 0);
        tds_put_u16(b, 0);
        tds_put_u16(b, 0xFFFF);
        tds_end(b);
        put_key_track(b, 0xB020, 3);
        put_key_track(b, 0xB021, 4);
        put_key_track(b, 0xB022, 3);
        tds_end(b);
    }
    tds_end(b);
}

} // namespace

void tds_put_object(tds_builder& b, const tds_object& obj, bool extras)
{
    tds_begin(b, 0x4000);
    tds_put_string(b, obj.name);
    tds_begin(b, 0x4100);
    tds_begin(b, 0x4110);
    // The count field is 16 bits wide, so it matches the list only up to 65535 vertices.
    tds_put_u16(b, uint16_t(obj.vertices.size()));
    for (const mesh_vertex& v : obj.vertices) {
        tds_put_f32(b, v.x);
        tds_put_f32(b, v.y);
        tds_put_f32(b, v.z);
    }
    tds_end(b);
    if (extras) {
        tds_begin(b, 0x4140);
        tds_put_u16(b, uint16_t(obj.vertices.size()));
        for (size_t i = 0; i < obj.vertices.size(); ++i) {
            tds_put_f32(b, 0.25f);
            tds_put_f32(b, 0.75f);
        }
        tds_end(b);
        tds_begin(b, 0x4160);
        // Ones fall at i = 0, 4 and 8: three unit axes in turn, then three zeros.
        for (int i = 0; i < 12; ++i)
            tds_put_f32(b, i % 4 == 0 ? 1.0f : 0.0f);
        tds_end(b);
    }
    // An empty face vector with face_list set still yields a chunk, with count 0.
    if (obj.face_list) {
        tds_begin(b, 0x4120);
        tds_put_u16(b, uint16_t(obj.faces.size()));
        for (const mesh_triangle& f : obj.faces) {
            tds_put_u16(b, f.a);
            tds_put_u16(b, f.b);
            tds_put_u16(b, f.c);
            tds_put_u16(b, 0x0007);
        }
        // These chunks nest inside the face list, after its faces, so they must be written before
        // it is closed.
        if (extras) {
            tds_begin(b, 0x4130);
            tds_put_string(b, "hull paint");
            tds_put_u16(b, uint16_t(obj.faces.size()));
            for (size_t i = 0; i < obj.faces.size(); ++i)
                tds_put_u16(b, uint16_t(i));
            tds_end(b);
            tds_begin(b, 0x4150);
            for (size_t i = 0; i < obj.faces.size(); ++i)
                tds_put_u32(b, 1);
            tds_end(b);
        }
        tds_end(b);
    }
    tds_end(b);
    tds_end(b);
}

std::vector<uint8_t> tds_write_scene(const tds_scene& scene)
{
    tds_builder b;
    tds_begin(b, 0x4D4D);
    tds_begin(b, 0x3D3D);
    if (scene.extras) {
        put_material(b);
        put_color_float(b, 0x1200, 0.0f, 0.1f, 0.2f);
        put_color_byte(b, 0x2100, 10, 10, 10);
    }
    for (const tds_object& obj : scene.objects)
        tds_put_object(b, obj, scene.extras);
    // The lamp and camera reuse the named object chunk, but hold their own chunk in place of a
    // mesh.
    if (scene.extras) {
        tds_begin(b, 0x4000);
        tds_put_string(b, "Lamp");
        tds_begin(b, 0x4600);
        tds_put_f32(b, 1.0f);
        tds_put_f32(b, 2.0f);
        tds_put_f32(b, 3.0f);
        tds_begin(b, 0x4610);
        for (int i = 0; i < 5; ++i)
            tds_put_f32(b, 0.5f);
        tds_end(b);
        tds_end(b);
        tds_end(b);
        tds_begin(b, 0x4000);
        tds_put_string(b, "Camera01");
        tds_begin(b, 0x4700);
        for (int i = 0; i < 8; ++i)
            tds_put_f32(b, 1.0f);
        tds_end(b);
        tds_end(b);
    }
    // Closed before the keyframer, which is thus a sibling inside the outermost chunk.
    tds_end(b);
    if (scene.extras)
        put_keyframer(b, scene);
    // The outermost chunk starts at offset 0, so its length equals the whole output: 12 bytes for
    // an empty scene without extras.
    tds_end(b);
    return b.bytes;
}
