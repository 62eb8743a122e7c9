// Random state calls, texture downloads and vertex lists into the software board. Nothing may
// crash or write outside the 640 used pixels of a frame-buffer row (the rest of each 1024-pixel
// row must stay as the window opening left it).
#include "platform/glide/glide2.h"
#include "platform/glide/glide_record.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Bounded cursor over the fuzz input. A request beyond the end copies the bytes that remain and
// leaves the rest of the value zero, so operand reads need no length check: with 2 bytes left, an
// int32_t takes those two and its other two bytes stay 0.
struct reader {
    const uint8_t* p;
    size_t left;
    template <typename T> T get()
    {
        T v{};
        const size_t n = left < sizeof v ? left : sizeof v;
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};

// Runs once per input, after the last operation, so a trap shows that some operation touched the
// padding but not which one.
void check_padding()
{
    for (GrBuffer_t b : {GR_BUFFER_FRONTBUFFER, GR_BUFFER_BACKBUFFER, GR_BUFFER_AUXBUFFER}) {
        GrLfbInfo_t info{};
        info.size = sizeof info;
        if (!grLfbLock(GR_LFB_READ_ONLY, b, GR_LFBWRITEMODE_ANY, GR_ORIGIN_UPPER_LEFT, 0, &info))
            __builtin_trap();
        // Each row's padding compared as a block (a loop per pixel cost most of a run's time).
        static const std::vector<uint8_t> zeros(384 * 2, 0x00), ones(384 * 2, 0xFF);
        const auto* px = static_cast<const uint8_t*>(info.lfbPtr);
        // The auxiliary buffer's padding must still hold 0xFF bytes, the two colour buffers'
        // zeros.
        const uint8_t* want = (b == GR_BUFFER_AUXBUFFER ? ones : zeros).data();
        // A row is 2048 bytes with 768 of padding at its end: row 1's padding starts at pixel 1024
        // + 640 = 1664, byte 3328.
        for (int y = 0; y < 480; ++y)
            if (std::memcmp(px + (size_t(y) * 1024 + 640) * 2, want, 384 * 2) != 0)
                __builtin_trap();
        grLfbUnlock(GR_LFB_READ_ONLY, b);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    reader in{data, size};
    grGlideInit();
    // The first input byte picks one of four colour formats. Two colour buffers and one auxiliary
    // buffer are requested because check_padding locks all three.
    if (!grSstWinOpen(0, GR_RESOLUTION_640x480, GR_REFRESH_60Hz, in.get<uint8_t>() & 3, GR_ORIGIN_UPPER_LEFT, 2, 1))
        __builtin_trap();
    // Room for a 256x256 16-bit texture with its full mip chain: 131072 bytes for the top level,
    // under 174763 with the smaller ones, out of 262144 here.
    static uint8_t texels[256 * 256 * 2 * 2];
    static GrVertex verts[20];
    static int order[20];
    // Ends because each pass consumes at least the opcode byte; an operation cut short by the end
    // of input runs with zero operands.
    while (in.left) {
        const uint8_t op = in.get<uint8_t>();
        const int32_t a = in.get<int32_t>(), b = in.get<int32_t>();
        switch (op % 26) {
        // The 5-bit masks also let through numbers that no Glide combine constant has.
        case 0: grColorCombine(a & 31, b & 31, (a >> 8) & 3, (b >> 8) & 3, (a >> 16) & 1); break;
        case 1: grAlphaCombine(a & 31, b & 31, (a >> 8) & 3, (b >> 8) & 3, (a >> 16) & 1); break;
        case 2: grTexCombine(GR_TMU0, a & 31, b & 31, (a >> 8) & 31, (b >> 8) & 31, a >> 20 & 1, b >> 20 & 1); break;
        case 3: grAlphaBlendFunction(a & 15, b & 15, 0, 0); break;
        // The remainder of a signed operand keeps its sign, so a = -1 passes mode -1; the results
        // span -5 to 5 and -8 to 8.
        case 4: grDepthBufferMode(a % 6); grDepthBufferFunction(b % 9); grDepthMask(a >> 8 & 1); break;
        case 5: grChromakeyMode(a & 1); grChromakeyValue(uint32_t(b)); break;
        case 6: grFogMode(a); grFogColorValue(uint32_t(b)); break;
        case 7: {
            GrFog_t t[GR_FOG_TABLE_SIZE];
            guFogGenerateExp2(t, float(a & 0xFFFF) / 65536.0f);
            grFogTable(t);
            break;
        }
        // Unsigned casts keep the remainders non-negative. The minimum can lie beyond 640x480, and
        // the maximum is drawn separately, so it can fall below the minimum.
        case 8: grClipWindow(uint32_t(a) % 700, uint32_t(b) % 520, uint32_t(a >> 10) % 2000, uint32_t(b >> 10) % 2000); break;
        case 9: grConstantColorValue(uint32_t(a)); break;
        case 10: guColorCombineFunction(a % 18); break;
        case 11: grTexClampMode(GR_TMU0, a & 1, b & 1); grTexFilterMode(GR_TMU0, a >> 1 & 1, b >> 1 & 1); break;
        case 12: grColorMask(a & 1, b & 1); grCullMode(b % 3); break;
        case 13: {
            // Both LODs range over 0 to 9, one past Glide's smallest level (8), and are picked
            // independently, so they can come in the wrong order.
            GrTexInfo info{(a & 15) % 10, (b & 15) % 10, (a >> 4 & 7) % 8, (b >> 4 & 15), texels};
            for (size_t i = 0; i < 64 && in.left; ++i)
                texels[(uint32_t(a) >> 8) % sizeof texels] ^= in.get<uint8_t>();
            // A 24-bit address shifted left by 0 to 3: a = 0x1000 gives 0x10, and a shift of 3
            // makes it 0x80.
            grTexDownloadMipMap(GR_TMU0, uint32_t(a) >> 8 << (b >> 28 & 3), GR_MIPMAPLEVELMASK_BOTH, &info);
            break;
        }
        case 14: {
            // Operands are decoded as in case 13, so the same pair selects the texture downloaded
            // there. No data pointer is needed because the source is already in texture memory.
            GrTexInfo info{(a & 15) % 10, (b & 15) % 10, (a >> 4 & 7) % 8, (b >> 4 & 15), nullptr};
            grTexSource(GR_TMU0, uint32_t(a) >> 8 << (b >> 28 & 3), GR_MIPMAPLEVELMASK_BOTH, &info);
            break;
        }
        case 15: {
            uint32_t pal[256];
            // The palette is computed from the two operands, which saves 1024 input bytes; a = 0
            // makes every entry equal to b.
            for (int i = 0; i < 256; ++i)
                pal[i] = uint32_t(a) * uint32_t(i + 1) ^ uint32_t(b);
            grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
            break;
        }
        case 16:
        case 17:
        case 18: {
            // A vertex list: count, then floats straight from the input (NaN, inf and huge too),
            // or small screen values built from bytes.
            const int n = a % 21;
            const bool raw = b & 1;
            // Fills all 20 vertices whatever n is, since the triangle, line and point calls ignore
            // n.
            for (int i = 0; i < 20; ++i) {
                GrVertex& v = verts[i];
                if (raw) {
                    v.x = in.get<float>();
                    v.y = in.get<float>();
                    v.oow = in.get<float>();
                } else {
                    // Sixteenths of a pixel: -32768 gives -2048 and 32767 gives about 2047.9, so
                    // vertices can fall far off screen on either side.
                    v.x = float(in.get<int16_t>()) / 16.0f;
                    v.y = float(in.get<int16_t>()) / 16.0f;
                    v.oow = float(in.get<uint16_t>()) / 4096.0f;
                }
                // Texture coordinates are stored already multiplied by oow, as Glide expects; a
                // NaN or infinite oow carries over into them.
                v.tmuvtx[0].sow = float(in.get<int16_t>()) * v.oow;
                v.tmuvtx[0].tow = float(in.get<int16_t>()) * v.oow;
                v.r = in.get<uint8_t>();
                v.g = in.get<uint8_t>();
                v.b = in.get<uint8_t>();
                v.a = in.get<uint8_t>();
                order[i] = (b >> 4) & 1 ? in.get<int8_t>() : i;
            }
            if (op % 26 == 16)
                grDrawPolygon(n, order, verts);
            else if (op % 26 == 17)
                grDrawTriangle(&verts[0], &verts[1], &verts[2]);
            else if (b & 2)
                grDrawLine(&verts[0], &verts[1]);
            else
                grDrawPoint(&verts[0]);
            break;
        }
        case 19: grBufferClear(uint32_t(a), 0, uint16_t(b)); break;
        case 20: grBufferSwap(1); break;
        case 21: {
            static uint16_t out[640 * 480];
            grLfbReadRegion(a & 3, uint32_t(a) >> 2 & 1023, uint32_t(b) & 1023, uint32_t(b) >> 10 & 1023,
                            uint32_t(b) >> 20 & 1023, 1280, out);
            break;
        }
        case 22: {
            GrState s;
            // Bytes the input does not reach stay zero rather than indeterminate.
            std::memset(&s, 0, sizeof s);
            // One input byte goes into every fourth state byte, starting at an offset taken from a
            // and wrapping at the end: a = 1 sets bytes 1, 5, 9 and so on.
            for (size_t i = 0; i < sizeof s && in.left; i += 4)
                reinterpret_cast<uint8_t*>(&s)[(i + size_t(a)) % sizeof s] = in.get<uint8_t>();
            grGlideSetState(&s);
            break;
        }
        case 23:
            // The game's P_8 material (the fused span's state), with the fast paths chosen.
            mdGlideFastPaths(uint32_t(b) & 63);
            grColorCombine(GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_LOCAL, GR_COMBINE_LOCAL_ITERATED,
                           GR_COMBINE_OTHER_TEXTURE, FXFALSE);
            grTexCombine(GR_TMU0, GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_ZERO, GR_COMBINE_FUNCTION_SCALE_OTHER,
                         GR_COMBINE_FACTOR_LOCAL_ALPHA, FXFALSE, FXFALSE);
            grAlphaBlendFunction(GR_BLEND_ONE, GR_BLEND_ZERO, GR_BLEND_ZERO, GR_BLEND_ZERO);
            grDepthBufferMode(GR_DEPTHBUFFER_WBUFFER);
            grDepthBufferFunction(GR_CMP_LESS);
            grDepthMask(FXTRUE);
            grColorMask(FXTRUE, FXFALSE);
            // Chroma keying is the one setting here still left to the input, besides the fast-path
            // bits.
            grChromakeyMode(a & 1);
            grFogMode(GR_FOG_WITH_TABLE);
            grTexClampMode(GR_TMU0, GR_TEXTURECLAMP_CLAMP, GR_TEXTURECLAMP_CLAMP);
            grTexFilterMode(GR_TMU0, GR_TEXTUREFILTER_BILINEAR, GR_TEXTUREFILTER_BILINEAR);
            break;
        case 24: {
            uint32_t pal[256];
            for (int i = 0; i < 256; ++i)
                pal[i] = uint32_t(a) * uint32_t(i + 3) ^ uint32_t(b);
            // Start and end are each 0 to 511 and independent, so they can pass the last palette
            // entry, 255, or be reversed.
            grTexDownloadTablePartial(GR_TMU0, GR_TEXTABLE_PALETTE, pal, a >> 8 & 511, b >> 8 & 511);
            grTexDownloadMipMapLevel(GR_TMU0, uint32_t(a) >> 10, (b & 15) % 10, (b >> 4 & 15) % 10, (a >> 4 & 7) % 8,
                                     GR_TEXFMT_P_8, GR_MIPMAPLEVELMASK_BOTH, texels);
            break;
        }
        // Only remainder 25 arrives here.
        default: grRenderBuffer(a & 3); break;
        }
    }
    // Must come before the shutdown, while the buffers can still be locked.
    check_padding();
    grGlideShutdown();
    return 0;
}
