// A small .3ds writer for generated scenes: test files, fuzz seeds and the demo pack's meshes.
// It writes only chunks that the meshport reader knows.
#pragma once
#include "tools/meshport/meshport.h"

#include <cstdint>
#include <string>
#include <vector>

struct tds_object {
    std::string name;                  // the first letter chooses the kind (k, x, f, o, other)
    std::vector<mesh_vertex> vertices; // in the file's axes (the reader exchanges y and z)
    std::vector<mesh_triangle> faces;  // corners index this object's vertices
    bool face_list = true;             // false: no face list chunk at all
};

struct tds_scene {
    std::vector<tds_object> objects;
    // Adds chunks the reader only skips: a material, background and ambient colours, mappings,
    // matrices, face materials, smoothing groups, a light, a camera and keyframer tracks.
    bool extras = false;
};

// Chunk building: tds_begin writes a header whose length tds_end fills in.
struct tds_builder {
    std::vector<uint8_t> bytes;
    std::vector<size_t> open;
};
void tds_begin(tds_builder& b, uint16_t id);
void tds_end(tds_builder& b);
void tds_put_u8(tds_builder& b, uint8_t v);
void tds_put_u16(tds_builder& b, uint16_t v);
void tds_put_u32(tds_builder& b, uint32_t v);
void tds_put_f32(tds_builder& b, float v);
void tds_put_string(tds_builder& b, const std::string& s); // with its terminating zero

// Object block (0x4000) with its tri-mesh: name, vertex list, face list.
void tds_put_object(tds_builder& b, const tds_object& obj, bool extras);

std::vector<uint8_t> tds_write_scene(const tds_scene& scene);
