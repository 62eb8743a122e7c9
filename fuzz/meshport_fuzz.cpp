// .3ds reader and .frm writer on arbitrary bytes: a damaged file must be refused cleanly, and an
// accepted one must give a .frm whose blocks lie where its header says.
#include "tools/meshport/meshport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

mesh_geometry geometry;

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at)
{
    if (at + 4 > b.size())
        std::abort();
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void check_frm(const std::vector<uint8_t>& frm)
{
    uint32_t launch = u32_at(frm, 0), emitter = u32_at(frm, 4), plane = u32_at(frm, 8);
    size_t at = u32_at(frm, 12);
    at += 4 + 12 * size_t(u32_at(frm, at));
    if (at != plane)
        std::abort();
    for (uint32_t f; (f = u32_at(frm, at)) != 0;)
        at += 4 + 16 * size_t(f);
    at += at == plane ? 8 : 4; // without hull triangles: one empty mesh, then the end mark
    if (launch) {
        if (launch != at)
            std::abort();
        at += 4 + 12 * size_t(u32_at(frm, at));
    }
    if (emitter) {
        if (emitter != at)
            std::abort();
        at += 4 + 24 * size_t(u32_at(frm, at));
    }
    if (at != frm.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!in)
        return 0;
    std::string error;
    bool ok = read_3ds(in, geometry, nullptr, error);
    std::fclose(in);
    if (!ok) {
        if (error.empty())
            std::abort();
        return 0;
    }
    std::vector<uint8_t> frm;
    build_frm(geometry, frm);
    check_frm(frm);
    return 0;
}
