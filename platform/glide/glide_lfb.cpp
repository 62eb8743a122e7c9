// The frame buffers: two RGB565 colour buffers and the W depth buffer, all rows of 1024 pixels
// (2048 bytes) with 640 used. The linear frame buffer is the buffer itself, so writes through
// it land in order with the polygons drawn between locks.
#include "platform/glide/glide_device.h"

#include <cstring>

uint16_t glide_colour_buffers[2][GLIDE_H * GLIDE_ROW_PIXELS];
uint16_t glide_depth_buffer[GLIDE_H * GLIDE_ROW_PIXELS];

namespace {

uint16_t* colour_buffer(GrBuffer_t buffer)
{
    if (buffer == GR_BUFFER_FRONTBUFFER)
        return glide_colour_buffers[glide_dev.front];
    if (buffer == GR_BUFFER_BACKBUFFER)
        return glide_colour_buffers[glide_dev.front ^ 1];
    return nullptr;
}

} // namespace

uint16_t* glide_draw_buffer()
{
    return colour_buffer(glide_dev.st.render_buffer == GR_BUFFER_FRONTBUFFER ? GR_BUFFER_FRONTBUFFER
                                                                               : GR_BUFFER_BACKBUFFER);
}

// Clears the clip window of the render buffer: colour (truncated to 565) when colour writes are
// on, depth when depth buffering and depth writes are on. The alpha argument has no buffer.
void grBufferClear(GrColor_t color, GrAlpha_t, FxU16 depth)
{
    GLIDE_ENTRY();
    if (!glide_dev.window_open)
        return;
    const glide_render_state& s = glide_dev.st;
    int x0 = s.clip_minx, x1 = s.clip_maxx, y0 = s.clip_miny, y1 = s.clip_maxy;
    if (s.origin == GR_ORIGIN_LOWER_LEFT) {
        const int t = GLIDE_H - y1;
        y1 = GLIDE_H - y0;
        y0 = t;
    }
    if (x0 >= x1 || y0 >= y1)
        return;
    FxU8 c[4];
    glide_colour_unpack(color, c);
    const uint16_t pixel = uint16_t((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3));
    uint16_t* cb = glide_draw_buffer();
    const bool colour = s.rgb_mask;
    const bool z = s.depth_mask && s.depth_mode != GR_DEPTHBUFFER_DISABLE;
    // The first row is filled pixel by pixel, the others copied from it.
    const size_t bytes = size_t(x1 - x0) * 2;
    auto fill = [&](uint16_t* buffer, uint16_t value) {
        uint16_t* first = buffer + y0 * GLIDE_ROW_PIXELS + x0;
        for (int x = x0; x < x1; ++x)
            first[x - x0] = value;
        for (int y = y0 + 1; y < y1; ++y)
            std::memcpy(buffer + y * GLIDE_ROW_PIXELS + x0, first, bytes);
    };
    if (colour)
        fill(cb, pixel);
    if (z)
        fill(glide_depth_buffer, depth);
}

int grBufferNumPending(void) { GLIDE_ENTRY(); return 0; }

// Shows the back buffer: the two colour buffers change places. The swap interval is not waited
// for (nothing to wait for).
void grBufferSwap(int)
{
    GLIDE_ENTRY();
    if (glide_dev.window_open)
        glide_dev.front ^= 1;
}

void grRenderBuffer(GrBuffer_t buffer)
{
    GLIDE_ENTRY();
    if (buffer == GR_BUFFER_FRONTBUFFER || buffer == GR_BUFFER_BACKBUFFER)
        glide_dev.st.render_buffer = buffer;
}

// Locks the front, back or depth (aux) buffer: RGB565 (or ANY), upper-left origin, without the
// pixel pipeline; other write modes, the lower-left origin and pipelined writes are refused.
FxBool grLfbLock(GrLock_t type, GrBuffer_t buffer, GrLfbWriteMode_t writeMode, GrOriginLocation_t origin,
                 FxBool pixelPipeline, GrLfbInfo_t* info)
{
    GLIDE_ENTRY();
    if (!info || !glide_dev.window_open || pixelPipeline || origin != GR_ORIGIN_UPPER_LEFT)
        return FXFALSE;
    const bool write = (type & 1) == GR_LFB_WRITE_ONLY;
    if (write && writeMode != GR_LFBWRITEMODE_565 && writeMode != GR_LFBWRITEMODE_ANY)
        return FXFALSE;
    uint16_t* p = buffer == GR_BUFFER_AUXBUFFER ? glide_depth_buffer : colour_buffer(buffer);
    if (!p)
        return FXFALSE;
    info->lfbPtr = p;
    info->strideInBytes = GLIDE_STRIDE_BYTES;
    info->writeMode = buffer == GR_BUFFER_AUXBUFFER ? GR_LFBWRITEMODE_ZA16 : GR_LFBWRITEMODE_565;
    info->origin = GR_ORIGIN_UPPER_LEFT;
    ++(write ? glide_dev.write_locks : glide_dev.read_locks);
    return FXTRUE;
}

FxBool grLfbUnlock(GrLock_t type, GrBuffer_t)
{
    GLIDE_ENTRY();
    int& held = (type & 1) == GR_LFB_WRITE_ONLY ? glide_dev.write_locks : glide_dev.read_locks;
    if (held <= 0)
        return FXFALSE;
    --held;
    return FXTRUE;
}

void grLfbConstantAlpha(GrAlpha_t) { GLIDE_ENTRY(); }
void grLfbConstantDepth(FxU16) { GLIDE_ENTRY(); }
void grLfbWriteColorSwizzle(FxBool, FxBool) { GLIDE_ENTRY(); }
void grLfbWriteColorFormat(GrColorFormat_t) { GLIDE_ENTRY(); }
// Region writes are not offered (the game writes through a lock).
FxBool grLfbWriteRegion(GrBuffer_t, FxU32, FxU32, GrLfbSrcFmt_t, FxU32, FxU32, FxI32, void*)
{
    GLIDE_ENTRY();
    return FXFALSE;
}

// Copies a region of the front, back or depth buffer as 16-bit pixels, rows dst_stride bytes
// apart. Refused when the region leaves the 640x480 screen or the stride is shorter than a row.
FxBool grLfbReadRegion(GrBuffer_t src_buffer, FxU32 src_x, FxU32 src_y, FxU32 src_width, FxU32 src_height,
                       FxU32 dst_stride, void* dst_data)
{
    GLIDE_ENTRY();
    const uint16_t* p = src_buffer == GR_BUFFER_AUXBUFFER ? glide_depth_buffer : colour_buffer(src_buffer);
    if (!p || !dst_data || !glide_dev.window_open || src_x > FxU32(GLIDE_W) || src_width > FxU32(GLIDE_W) - src_x ||
        src_y > FxU32(GLIDE_H) || src_height > FxU32(GLIDE_H) - src_y || dst_stride < src_width * 2)
        return FXFALSE;
    auto* d = static_cast<uint8_t*>(dst_data);
    for (FxU32 y = 0; y < src_height; ++y)
        std::memcpy(d + size_t(y) * dst_stride, p + (src_y + y) * GLIDE_ROW_PIXELS + src_x, size_t(src_width) * 2);
    return FXTRUE;
}
