/*
 * Replaces the entries of glide_api with functions that log to one shared list. Installing first
 * gives each entry a generic recorder built from its name and signature, then puts special ones
 * over those that must keep vertices, texture records or a palette, fill in a result, or give a
 * chosen answer. Tests install, run the drawing code, read the list and uninstall.
 */
#include "tests/support/glide_recorder.h"

#include "system/display.h"

#include <cstring>
#include <type_traits>

namespace {

std::vector<glide_call> calls;
bool hardware_answer = true;
bool window_answer = true;

// Numbers and enums become doubles, which hold 32-bit values exactly. An argument of another kind,
// such as a struct passed by value, is skipped, so later arguments move down one place.
template <typename T>
void add_arg(glide_call& c, T a)
{
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
        c.args.push_back(double(a));
    else if constexpr (std::is_pointer_v<T>)
        c.args.push_back(a ? 1.0 : 0.0);
}

// The reference points into the list and holds only until the next call is recorded, since growth
// may move the elements. Callers add their extras at once.
template <typename... A>
glide_call& record(const char* name, A... a)
{
    glide_call c;
    c.name = name;
    (add_arg(c, a), ...);
    calls.push_back(std::move(c));
    return calls.back();
}

// Generic entry: records the arithmetic arguments and returns a zero of the result type.
template <const char* Name, typename Sig>
struct entry;
// Splits the function pointer type into result and arguments, so that `call` has exactly the
// signature its table slot needs.
template <const char* Name, typename R, typename... A>
struct entry<Name, R (*)(A...)> {
    static R call(A... a)
    {
        record(Name, a...);
        if constexpr (!std::is_void_v<R>)
            return R{};
    }
};

// A string literal cannot be a template argument, so each name gets an array of its own to pass to
// `entry`.
#define MD_NAME(name) constexpr char name_##name[] = #name;
MD_GLIDE_EXPORTS(MD_NAME)
#undef MD_NAME

void draw_polygon(int n, const int ilist[], const GrVertex vlist[])
{
    // Vertices are stored as the index list orders them: indices {2, 0} give vlist[2], then
    // vlist[0]. With a null list the count is still recorded, without vertices.
    glide_call& c = record("grDrawPolygon", n);
    for (int i = 0; i < n && ilist && vlist; ++i)
        c.vertices.push_back(vlist[ilist[i]]);
}
void draw_polygon_list(int n, const GrVertex vlist[])
{
    glide_call& c = record("grDrawPolygonVertexList", n);
    for (int i = 0; i < n && vlist; ++i)
        c.vertices.push_back(vlist[i]);
}
void draw_triangle(const GrVertex* a, const GrVertex* b, const GrVertex* c)
{
    // A null corner is left out, so the call may hold fewer than three vertices.
    glide_call& r = record("grDrawTriangle");
    for (const GrVertex* v : {a, b, c})
        if (v)
            r.vertices.push_back(*v);
}
void draw_line(const GrVertex* a, const GrVertex* b)
{
    glide_call& r = record("grDrawLine");
    for (const GrVertex* v : {a, b})
        if (v)
            r.vertices.push_back(*v);
}
void tex_source(GrChipID_t tmu, FxU32 address, FxU32 even_odd, GrTexInfo* info)
{
    glide_call& c = record("grTexSource", tmu, address, even_odd);
    if (info)
        c.tex_info = *info;
}
void tex_download_mip_map(GrChipID_t tmu, FxU32 address, FxU32 even_odd, GrTexInfo* info)
{
    // The record is copied as it is at the call; the texels it points to are not.
    glide_call& c = record("grTexDownloadMipMap", tmu, address, even_odd);
    if (info)
        c.tex_info = *info;
}
void tex_download_table(GrChipID_t tmu, GrTexTable_t type, void* data)
{
    glide_call& c = record("grTexDownloadTable", tmu, type);
    // Only a palette has its contents copied, 256 words of 4 bytes or 1024 in all. Other table
    // types leave `table` empty.
    if (data && type == GR_TEXTABLE_PALETTE) {
        c.table.resize(256);
        std::memcpy(c.table.data(), data, 256 * 4);
    }
}
FxBool query_hardware(GrHwConfiguration* config)
{
    record("grSstQueryHardware");
    if (config) {
        // Cleared first so the caller finds no stray values; the board count then agrees with the
        // answer returned.
        std::memset(config, 0, sizeof *config);
        config->num_sst = hardware_answer ? 1 : 0;
    }
    return hardware_answer;
}
FxBool win_open(FxU32 window, GrScreenResolution_t res, GrScreenRefresh_t refresh, GrColorFormat_t format,
                GrOriginLocation_t origin, int colour_buffers, int aux_buffers)
{
    record("grSstWinOpen", window, res, refresh, format, origin, colour_buffers, aux_buffers);
    return window_answer;
}
void fog_generate_exp2(GrFog_t table[GR_FOG_TABLE_SIZE], float density)
{
    record("guFogGenerateExp2", density);
    if (table)
        std::memset(table, 0, GR_FOG_TABLE_SIZE);
}

} // namespace

void glide_recorder_install()
{
// This fills each slot, so it must run before the special entries below or it would overwrite
// them. The signature comes from the Glide declaration itself.
#define MD_FILL(name) glide_api.name = &entry<name_##name, decltype(&::name)>::call;
    MD_GLIDE_EXPORTS(MD_FILL)
#undef MD_FILL
    glide_api.grDrawPolygon = draw_polygon;
    glide_api.grDrawPolygonVertexList = draw_polygon_list;
    glide_api.grDrawTriangle = draw_triangle;
    glide_api.grDrawLine = draw_line;
    glide_api.grTexSource = tex_source;
    glide_api.grTexDownloadMipMap = tex_download_mip_map;
    glide_api.grTexDownloadTable = tex_download_table;
    glide_api.grSstQueryHardware = query_hardware;
    glide_api.grSstWinOpen = win_open;
    glide_api.guFogGenerateExp2 = fog_generate_exp2;
    // Answers set by an earlier test would otherwise carry over, as uninstalling does not reset
    // them.
    hardware_answer = true;
    window_answer = true;
    calls.clear();
}

void glide_recorder_uninstall()
{
    glide_api = glide_api_table{};
    calls.clear();
}

// A view of the live list: later calls show up in it and clearing empties it. The two queries
// below return copies instead.
const std::vector<glide_call>& glide_calls() { return calls; }
void glide_calls_clear() { calls.clear(); }

std::vector<std::string> glide_call_names()
{
    std::vector<std::string> names;
    for (const glide_call& c : calls)
        names.push_back(c.name);
    return names;
}

std::vector<glide_call> glide_calls_named(const std::string& name)
{
    std::vector<glide_call> out;
    for (const glide_call& c : calls)
        if (c.name == name)
            out.push_back(c);
    return out;
}

void glide_recorder_answers(bool hardware, bool window_opens)
{
    hardware_answer = hardware;
    window_answer = window_opens;
}
