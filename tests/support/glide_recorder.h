// A recording glide_api for tests of the game's Glide code: every one of the bound entries is
// filled with a function that appends its call (name, numeric arguments, and for polygon draws
// the vertices in index order) to a list and otherwise does nothing.
#pragma once
#include "platform/glide/glide2.h"

#include <string>
#include <vector>

struct glide_call {
    std::string name;
    std::vector<double> args;         // arithmetic arguments in order (pointers as 0 or 1)
    std::vector<GrVertex> vertices;   // grDrawPolygon, grDrawPolygonVertexList, grDrawTriangle, grDrawLine
    std::vector<uint32_t> table;      // grTexDownloadTable: the 256 palette words
    GrTexInfo tex_info{};             // grTexSource, grTexDownloadMipMap: the record passed
};

// Fills glide_api with the recording entries and clears the list; uninstall clears glide_api.
void glide_recorder_install();
void glide_recorder_uninstall();

const std::vector<glide_call>& glide_calls();
void glide_calls_clear();
// The names of the calls in order; those of one name.
std::vector<std::string> glide_call_names();
std::vector<glide_call> glide_calls_named(const std::string& name);

// What grSstQueryHardware and grSstWinOpen answer (both true after install).
void glide_recorder_answers(bool hardware, bool window_opens);
