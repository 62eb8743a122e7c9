// Rotations, view matrices, transform and projection.
#include "core/core.h"
#include "detmath/detmath.h"

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

float near_plane = 1.0f;
float far_plane = 2500.0f;
float proj_scale_x = 320.0f, proj_scale_y = -320.0f, proj_centre_x = 320.0f, proj_centre_y = 240.0f;
float object_matrix[12];

namespace {

void rotation_compute(float* m, float pitch, float yaw, float roll)
{
    float sp, cp, sy, cy, sr, cr;
    det_sincos(pitch, &sp, &cp);
    det_sincos(yaw, &sy, &cy);
    det_sincos(roll, &sr, &cr);
    m[0] = cr * cy + sp * sr * sy;
    m[1] = -cp * sr;
    m[2] = -cr * sy + cy * sp * sr;
    m[3] = cy * sr - cr * sp * sy;
    m[4] = cp * cr;
    m[5] = -sr * sy - cr * cy * sp;
    m[6] = cp * sy;
    m[7] = sp;
    m[8] = cp * cy;
}

// Local-to-world rotation R of (pitch, yaw, roll). Callers often ask for the same angles several
// times in a row, so the last rotation is kept (per thread) and given again for the same bits.
void rotation_of(float* m, float pitch, float yaw, float roll)
{
    struct last_rotation {
        uint32_t angles[3];
        float m[9];
        bool valid;
    };
    thread_local last_rotation last{};
    uint32_t angles[3];
    std::memcpy(&angles[0], &pitch, 4);
    std::memcpy(&angles[1], &yaw, 4);
    std::memcpy(&angles[2], &roll, 4);
    if (!last.valid || std::memcmp(angles, last.angles, sizeof angles) != 0) {
        rotation_compute(last.m, pitch, yaw, roll);
        std::memcpy(last.angles, angles, sizeof angles);
        last.valid = true;
    }
    std::memcpy(m, last.m, sizeof last.m);
}

void transpose_of(float* v, const float* r)
{
    v[0] = r[0], v[1] = r[3], v[2] = r[6];
    v[3] = r[1], v[4] = r[4], v[5] = r[7];
    v[6] = r[2], v[7] = r[5], v[8] = r[8];
}

// out_i = m[i]X + m[3+i]Y + m[6+i]Z; each vector is read whole before it is written.
void apply_rotation(const float* m, const float* src, float* dst, int32_t n)
{
    for (int32_t k = 0; k < n; ++k) {
        const float X = src[3 * k], Y = src[3 * k + 1], Z = src[3 * k + 2];
        dst[3 * k] = m[0] * X + m[3] * Y + m[6] * Z;
        dst[3 * k + 1] = m[1] * X + m[4] * Y + m[7] * Z;
        dst[3 * k + 2] = m[2] * X + m[5] * Y + m[8] * Z;
    }
}

inline void project_one(const float* m, const float* p, view_vertex& out, bool far_test)
{
    const float X = p[0], Y = p[1], Z = p[2];
    const float x = m[0] * X + m[3] * Y + m[6] * Z + m[9];
    const float y = m[1] * X + m[4] * Y + m[7] * Z + m[10];
    const float z = m[2] * X + m[5] * Y + m[8] * Z + m[11];
    out.x = x;
    out.y = y;
    out.z = z;
    if (!(z > near_plane)) {
        out.sx_word = NEAR_MARKER;
        return;
    }
    if (far_test && z > far_plane) {
        out.sx_word = FAR_MARKER;
        return;
    }
    out.sx = x * proj_scale_x / z + proj_centre_x;
    out.sy = y * proj_scale_y / z + proj_centre_y;
}

} // namespace

void camera_matrix_set(float* out, const pose& camera)
{
    float r[9];
    rotation_of(r, camera.pitch, camera.yaw, camera.roll);
    transpose_of(out, r);
}

void view_transform_set(float* out, const pose& camera, const float* point)
{
    float r[9], v[9];
    rotation_of(r, camera.pitch, camera.yaw, camera.roll);
    transpose_of(v, r);
    const float d[3] = {point[0] - camera.x, point[1] - camera.y, point[2] - camera.z};
    apply_rotation(v, d, out + 9, 1);
}

void matrix_from_record_angles(float* out, const float* record) { rotation_of(out, record[6], record[7], record[8]); }

void axes_from_angles(float* out, const pose& p) { rotation_of(out, p.pitch, p.yaw, p.roll); }

void object_matrix_set(const float* instance)
{
    rotation_of(object_matrix, instance[6], instance[7], instance[8]);
    object_matrix[9] = instance[0];
    object_matrix[10] = instance[1];
    object_matrix[11] = instance[2];
}

void points_rotate_by_pose(float* points, const pose& p, int32_t n)
{
    float r[9];
    rotation_of(r, p.pitch, p.yaw, p.roll);
    apply_rotation(r, points, points, n);
}

void rotate_vectors_copy(const float* src, float* dst, const pose& p, int32_t n)
{
    float r[9];
    rotation_of(r, p.pitch, p.yaw, p.roll);
    apply_rotation(r, src, dst, n);
}

void points_rotate_inverse_pose(float* points, const pose& p, int32_t n)
{
    float r[9], v[9];
    rotation_of(r, p.pitch, p.yaw, p.roll);
    transpose_of(v, r);
    apply_rotation(v, points, points, n);
}

void points_rotate_inverse_instance(float* points, const float* instance, int32_t n)
{
    float r[9], v[9];
    rotation_of(r, instance[6], instance[7], instance[8]);
    transpose_of(v, r);
    apply_rotation(v, points, points, n);
}

void transform_project_points(const void* src, view_vertex* dst, const float* m, int32_t n)
{
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (int32_t k = 0; k < n; ++k) {
        float p[3];
        std::memcpy(p, s + size_t(k) * 20, sizeof p);
        project_one(m, p, dst[k], false);
    }
}

// Four points at a time with the same operations in the same order as project_one (IEEE single
// precision lane by lane, no contraction), so every result is the scalar one bit for bit. The
// four points are read before their records are written: `src` and `dst` do not overlap.
void transform_project(const float* src, view_vertex* dst, const float* m, int32_t n)
{
    int32_t k = 0;
#if defined(__SSE2__)
    const __m128 m0 = _mm_set1_ps(m[0]), m1 = _mm_set1_ps(m[1]), m2 = _mm_set1_ps(m[2]);
    const __m128 m3 = _mm_set1_ps(m[3]), m4 = _mm_set1_ps(m[4]), m5 = _mm_set1_ps(m[5]);
    const __m128 m6 = _mm_set1_ps(m[6]), m7 = _mm_set1_ps(m[7]), m8 = _mm_set1_ps(m[8]);
    const __m128 m9 = _mm_set1_ps(m[9]), m10 = _mm_set1_ps(m[10]), m11 = _mm_set1_ps(m[11]);
    const float near_z = near_plane, far_z = far_plane;
    const __m128 scale_x = _mm_set1_ps(proj_scale_x), scale_y = _mm_set1_ps(proj_scale_y);
    const __m128 centre_x = _mm_set1_ps(proj_centre_x), centre_y = _mm_set1_ps(proj_centre_y);
    for (; k + 4 <= n; k += 4) {
        // Twelve floats: X0 Y0 Z0 X1 | Y1 Z1 X2 Y2 | Z2 X3 Y3 Z3, turned into X, Y, Z of the four.
        const float* p = src + 3 * k;
        const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8);
        const __m128 x01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 1, 3, 0));   // X0 X1 Z1 X2
        const __m128 x23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 1, 3, 2));   // X2 Y2 X3 Y3
        const __m128 X = _mm_shuffle_ps(x01, x23, _MM_SHUFFLE(2, 0, 1, 0)); // X0 X1 X2 X3
        const __m128 y01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));   // Y0 Y0 Y1 Y1
        const __m128 Y = _mm_shuffle_ps(y01, x23, _MM_SHUFFLE(3, 1, 2, 0)); // Y0 Y1 Y2 Y3
        const __m128 z01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));   // Z0 Z0 Z1 Z1
        const __m128 Z = _mm_shuffle_ps(z01, c, _MM_SHUFFLE(3, 0, 2, 0));   // Z0 Z1 Z2 Z3
        const __m128 x = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(m0, X), _mm_mul_ps(m3, Y)), _mm_mul_ps(m6, Z)), m9);
        const __m128 y = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(m1, X), _mm_mul_ps(m4, Y)), _mm_mul_ps(m7, Z)), m10);
        const __m128 z = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(m2, X), _mm_mul_ps(m5, Y)), _mm_mul_ps(m8, Z)), m11);
        alignas(16) float xs[4], ys[4], zs[4], sxs[4], sys[4];
        _mm_store_ps(xs, x);
        _mm_store_ps(ys, y);
        _mm_store_ps(zs, z);
        // The divisions only when some lane is projected (beyond the near plane, not beyond the
        // far one); the other lanes' quotients are not stored.
        const __m128 projected = _mm_andnot_ps(_mm_cmpgt_ps(z, _mm_set1_ps(far_z)), _mm_cmpgt_ps(z, _mm_set1_ps(near_z)));
        if (_mm_movemask_ps(projected) != 0) {
            _mm_store_ps(sxs, _mm_add_ps(_mm_div_ps(_mm_mul_ps(x, scale_x), z), centre_x));
            _mm_store_ps(sys, _mm_add_ps(_mm_div_ps(_mm_mul_ps(y, scale_y), z), centre_y));
        }
        for (int j = 0; j < 4; ++j) {
            view_vertex& out = dst[k + j];
            out.x = xs[j];
            out.y = ys[j];
            out.z = zs[j];
            if (!(zs[j] > near_z)) {
                out.sx_word = NEAR_MARKER;
            } else if (zs[j] > far_z) {
                out.sx_word = FAR_MARKER;
            } else {
                out.sx = sxs[j];
                out.sy = sys[j];
            }
        }
    }
#endif
    for (; k < n; ++k)
        project_one(m, src + 3 * k, dst[k], true);
}
