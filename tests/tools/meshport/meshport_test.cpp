/*
 * Exercises the 3DS to .frm converter at two levels: library calls on byte buffers, and runs of
 * the built meshport program judged by exit code, printed text and resulting files. Scenes are
 * described as tds_scene objects or assembled chunk by chunk with tds_builder, turned into 3DS
 * bytes and converted, and parse_frm then splits the result back into blocks for checking. Both
 * levels share the damaged_cases table, so library and program are held to the same messages.
 * Tests that run the program create their folder with make_temp_dir first, because run_meshport
 * places its log relative to that folder.
 */
#include "tools/meshport/meshport.h"
#include "tools/meshport/tds_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare environ; run_meshport hands it to posix_spawn so the
// child inherits the test's environment.
extern char** environ;

namespace {

// ---- helpers ---------------------------------------------------------------------------------

std::string make_temp_dir()
{
    // current_test_info() is null outside a running test, so make_temp_dir may only be called from
    // a test body or something it calls.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterised test names contain slashes, which would otherwise name a nested folder that
    // mkdir cannot create in one step.
    for (char& c : name)
        if (c == '/')
            c = '_';
    // The process id and the test name together keep test processes running side by side out of
    // each other's folders.
    std::string dir = ::testing::TempDir() + "meshport-" + std::to_string(getpid()) + "-" + name;
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Returns void because ASSERT_TRUE expands to a bare return. A failure therefore leaves only this
// helper, and the calling test carries on.
void write_bytes(const std::string& path, const std::vector<uint8_t>& b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened yields an empty vector rather than a failure, so callers notice a
// missing output when they compare size or contents.
std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// True for folders as well as regular files.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// readdir gives entries in no fixed order, so the names are sorted to let tests compare against a
// literal list. A folder that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs bin/meshport with `args` (no shell); stdout and stderr go to `output`. Returns the exit code.
int run_meshport(const std::vector<std::string>& args, std::string& output, const std::string& dir)
{
    std::string exe = std::string(MD_BIN_DIR) + "/meshport";
    // The log goes in the parent of `dir`, not in `dir` itself, so that tests which list the
    // folder afterwards see just what the program left there. `dir` has to exist for the ".." step
    // to resolve.
    std::string log = dir + "/../meshport-" + std::to_string(getpid()) + ".log";
    // argv holds pointers into `exe` and `args`, so neither may change before posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The argument vector has to end with a null pointer; posix_spawn takes no count.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicating descriptor 1 makes stdout and stderr share one file offset, so the two streams
    // add to the log in the order they are written instead of overwriting each other. The order of
    // the two actions matters: 1 must already be the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns an error number instead of setting errno. -1 cannot be mistaken for an
    // exit status, which lies in 0..255.
    if (rc != 0)
        return -1;
    int status = 0;
    // The log is read only after the child has ended, when its output is complete.
    waitpid(pid, &status, 0);
    std::vector<uint8_t> text = read_bytes(log);
    output.assign(text.begin(), text.end());
    unlink(log.c_str());
    // Death by a signal is reported as in a shell, for example 128 + 11 = 139 for signal 11, so a
    // crash cannot pass for the exit code 1 that the failure tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

mesh_vertex V(float x, float y, float z) { return {x, y, z}; }

// File axes from stored axes: the reader keeps (x, y, z) of the file as (x, z, y).
mesh_vertex F(float x, float y, float z) { return {x, z, y}; }

// Takes vertices in stored axes and swaps y and z, so that the reader's own swap restores them.
// V(1, 3, 2) goes into the file as (1, 2, 3) and comes back as (1, 3, 2). Face corners are indices
// and pass through unchanged.
tds_object object(const char* name, std::vector<mesh_vertex> stored, std::vector<mesh_triangle> faces)
{
    tds_object o;
    o.name = name;
    for (const mesh_vertex& v : stored)
        o.vertices.push_back(F(v.x, v.y, v.z));
    o.faces = std::move(faces);
    return o;
}

// An independent reading of a .frm file.
struct frm_plane {
    // Index into the hull vertices of the whole file, not of one object: the first corner of the
    // triangle plus the number of vertices in the hull objects before it.
    uint32_t corner;
    float n[3];
};
struct frm_content {
    // Byte offsets from the start of the file, in header order. A launch or emitter offset of 0
    // means the block is absent; 0 is free for this because the header itself lies there.
    uint32_t launch_offset, emitter_offset, plane_offset, vertex_offset;
    std::vector<mesh_vertex> hull;
    std::vector<std::vector<frm_plane>> meshes;
    std::vector<mesh_vertex> launch;
    std::vector<std::pair<mesh_vertex, mesh_vertex>> segments;
    size_t end = 0; // offset after the last block read
};

// Reads a little-endian word. Reading past the end records a test failure and gives 0, so a
// malformed file shows up as a failed check and not as an out-of-range access.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at)
{
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // Execution goes on after a failure, which is why the bounds test is repeated below.
    EXPECT_LE(at + 4, b.size());
    if (at + 4 > b.size())
        return 0;
    // Each byte is widened to uint32_t before the shift, so a top byte of 0x80 or more does not
    // shift into the sign bit of an int.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

float f32_at(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t u = u32_at(b, at);
    float f;
    // Copies the bit pattern, keeping the float exactly as stored for the equality checks.
    std::memcpy(&f, &u, 4);
    return f;
}

mesh_vertex vertex_at(const std::vector<uint8_t>& b, size_t at)
{
    return {f32_at(b, at), f32_at(b, at + 4), f32_at(b, at + 8)};
}

// Follows the header offsets and checks along the way that the plane block starts right where the
// vertex block ends. The count loops also stop at the end of the data, so a corrupt count cannot
// make them run on for billions of rounds.
frm_content parse_frm(const std::vector<uint8_t>& b)
{
    frm_content c;
    c.launch_offset = u32_at(b, 0);
    c.emitter_offset = u32_at(b, 4);
    c.plane_offset = u32_at(b, 8);
    c.vertex_offset = u32_at(b, 12);
    size_t at = c.vertex_offset;
    uint32_t vk = u32_at(b, at);
    at += 4;
    for (uint32_t i = 0; i < vk && at < b.size(); ++i, at += 12)
        c.hull.push_back(vertex_at(b, at));
    EXPECT_EQ(at, c.plane_offset);
    at = c.plane_offset;
    // A face count of 0 ends the plane block, so a mesh without faces would be taken for the end
    // mark. Reading past the data also gives 0 from u32_at and stops the loop.
    for (uint32_t f; (f = u32_at(b, at)) != 0 && at < b.size();) {
        at += 4;
        std::vector<frm_plane> mesh;
        // One face record takes 16 bytes: the corner word and three normal components.
        for (uint32_t i = 0; i < f && at < b.size(); ++i, at += 16)
            mesh.push_back({u32_at(b, at), {f32_at(b, at + 4), f32_at(b, at + 8), f32_at(b, at + 12)}});
        c.meshes.push_back(mesh);
    }
    // Steps over the zero word that ended the loop.
    at += 4;
    c.end = at;
    if (c.launch_offset) {
        at = c.launch_offset;
        uint32_t vx = u32_at(b, at);
        at += 4;
        for (uint32_t i = 0; i < vx && at < b.size(); ++i, at += 12)
            c.launch.push_back(vertex_at(b, at));
        // `end` is overwritten by each optional block in turn, so it finishes after the emitter
        // block if there is one, else after the launch block, else after the first zero count in
        // the plane block.
        c.end = at;
    }
    if (c.emitter_offset) {
        at = c.emitter_offset;
        uint32_t nf = u32_at(b, at);
        at += 4;
        // One segment takes 24 bytes: a start and an end point of three floats each.
        for (uint32_t i = 0; i < nf && at < b.size(); ++i, at += 24)
            c.segments.push_back({vertex_at(b, at), vertex_at(b, at + 12)});
        c.end = at;
    }
    return c;
}

// Conversion that is expected to succeed. A failure is recorded with the converter's message, and
// the caller still gets whatever `frm` then holds.
std::vector<uint8_t> convert(const std::vector<uint8_t>& tds)
{
    std::vector<uint8_t> frm;
    std::string err;
    EXPECT_TRUE(meshport_convert_bytes(tds.data(), tds.size(), frm, err)) << err;
    return frm;
}

// Exact comparison is right here because coordinates are only copied and swapped on their way
// through, never computed. A macro, unlike a function, reports failures at the line of the test
// using it.
#define EXPECT_VERTEX(v, X, Y, Z)                                                                          \
    do {                                                                                                   \
        EXPECT_EQ((v).x, X);                                                                               \
        EXPECT_EQ((v).y, Y);                                                                               \
        EXPECT_EQ((v).z, Z);                                                                               \
    } while (0)

// EXPECT_EQ on floats treats 0 and -0 as equal, so the sign of a zero component does not matter
// here. The expected normals lie along an axis or are zero, so no rounding is involved.
#define EXPECT_PLANE(p, C, X, Y, Z)                                                                        \
    do {                                                                                                   \
        EXPECT_EQ((p).corner, C);                                                                          \
        EXPECT_EQ((p).n[0], X);                                                                            \
        EXPECT_EQ((p).n[1], Y);                                                                            \
        EXPECT_EQ((p).n[2], Z);                                                                            \
    } while (0)

// Hull meshes Kbody, kwing, kmarks (vertices only) and k3; launch points Xgun; two emitter
// objects; an o object and another dropped object. Coordinates below are in stored axes.
tds_scene full_scene()
{
    tds_scene s;
    s.objects.push_back(object("Kbody", {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0), V(0, 0, 2)},
                               {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}}));
    s.objects.push_back(object("ocam", {V(9, 9, 9), V(8, 8, 8), V(7, 7, 9)}, {{0, 1, 2}}));
    s.objects.push_back(object("kwing", {V(5, 0, 0), V(5, 3, 0), V(5, 0, 4)}, {{0, 1, 2}, {2, 1, 0}}));
    tds_object marks = object("kmarks", {V(7, 7, 7), V(-7, -7, -7)}, {});
    // Leaves the object without a face list, which differs from a list that is present but holds 0
    // faces; EmptyHullMeshesDoNotHideLaterOnes covers objects that leave this setting alone.
    marks.face_list = false;
    s.objects.push_back(marks);
    s.objects.push_back(object("Xgun", {V(1, 3, 2), V(4, 5, 6), V(-1, -2, -3)}, {{0, 1, 2}}));
    s.objects.push_back(object("k3", {V(0, 0, 10), V(3, 0, 10), V(0, 4, 10)}, {{0, 1, 2}}));
    s.objects.push_back(object("fexh", {V(0, 0, 0), V(1, 0, 0), V(0, 5, 0), V(0, 0, 20), V(5, 0, 20), V(0, 1, 20)},
                               {{0, 1, 2}, {3, 4, 5}}));
    s.objects.push_back(object("plate", {V(1, 1, 1), V(2, 2, 2), V(3, 3, 4)}, {{0, 1, 2}}));
    s.objects.push_back(object("Ftail", {V(1, 0, 0), V(0, 1, 0), V(0, 0, 1), V(10, 0, 0), V(10, 10, 0), V(10, 10, 1)},
                               {{0, 1, 2}, {3, 4, 5}}));
    return s;
}

// Checks the layout first and the contents after it. The size comes to 16 + 148 + 112 + 40 + 100 =
// 416 bytes for header, vertices, planes, launch points and segments.
void expect_full_scene(const std::vector<uint8_t>& frm)
{
    // Stops here if the output is missing or has another size, so the parser is not run over data
    // of the wrong shape. Being an ASSERT, it leaves only this helper.
    ASSERT_EQ(frm.size(), 416u);
    frm_content c = parse_frm(frm);
    EXPECT_EQ(c.vertex_offset, 16u);
    EXPECT_EQ(c.plane_offset, 164u);  // 20 + 12 x 12 hull vertices
    EXPECT_EQ(c.launch_offset, 276u); // + (4 + 48) + (4 + 32) + (4 + 16) + 4
    // 276 + 4 for the count + 3 x 12 for the launch points.
    EXPECT_EQ(c.emitter_offset, 316u);
    EXPECT_EQ(c.end, frm.size());

    ASSERT_EQ(c.hull.size(), 12u);
    const mesh_vertex hull[12] = {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0),  V(0, 0, 2),   V(5, 0, 0),  V(5, 3, 0),
                                  V(5, 0, 4), V(7, 7, 7), V(-7, -7, -7), V(0, 0, 10), V(3, 0, 10), V(0, 4, 10)};
    for (int i = 0; i < 12; ++i) {
        // Adds the index to failure messages, which would otherwise be the same for each round of
        // the loop.
        SCOPED_TRACE("hull vertex " + std::to_string(i));
        EXPECT_VERTEX(c.hull[size_t(i)], hull[i].x, hull[i].y, hull[i].z);
    }

    // The vertices-only kmarks makes no mesh; k3 after it keeps its triangle and its own vertices.
    ASSERT_EQ(c.meshes.size(), 3u);
    ASSERT_EQ(c.meshes[0].size(), 3u);
    // (1, 0, 0) x (0, 1, 0) = (0, 0, 1): the normal is (b - a) x (c - a), scaled to length 1, so
    // the winding of the corners decides its sign.
    EXPECT_PLANE(c.meshes[0][0], 0u, 0.0f, 0.0f, 1.0f);
    EXPECT_PLANE(c.meshes[0][1], 0u, 1.0f, 0.0f, 0.0f);
    EXPECT_PLANE(c.meshes[0][2], 0u, 0.0f, 1.0f, 0.0f);
    ASSERT_EQ(c.meshes[1].size(), 2u);
    // kwing starts after Kbody's 4 vertices, so its local corner 0 becomes 4. The second face
    // lists the same corners backwards, which moves the corner to 4 + 2 = 6 and turns the normal
    // round.
    EXPECT_PLANE(c.meshes[1][0], 4u, 1.0f, 0.0f, 0.0f);
    EXPECT_PLANE(c.meshes[1][1], 6u, -1.0f, 0.0f, 0.0f);
    ASSERT_EQ(c.meshes[2].size(), 1u);
    // Base 9 = 4 + 3 + 2: kmarks adds no mesh, yet its two vertices still count towards the corner
    // numbers of the objects after it.
    EXPECT_PLANE(c.meshes[2][0], 9u, 0.0f, 0.0f, 1.0f);

    // Xgun's three vertices become launch points in their order, while its triangle leaves no
    // trace: the three meshes above are accounted for by Kbody, kwing and k3.
    ASSERT_EQ(c.launch.size(), 3u);
    EXPECT_VERTEX(c.launch[0], 1.0f, 3.0f, 2.0f);
    EXPECT_VERTEX(c.launch[1], 4.0f, 5.0f, 6.0f);
    EXPECT_VERTEX(c.launch[2], -1.0f, -2.0f, -3.0f);

    // From a to the corner opposite the shortest edge; ties give a to b. The second emitter
    // object's corners index its own vertices.
    ASSERT_EQ(c.segments.size(), 4u);
    EXPECT_VERTEX(c.segments[0].first, 0.0f, 0.0f, 0.0f); // a-b shortest: a to c
    EXPECT_VERTEX(c.segments[0].second, 0.0f, 5.0f, 0.0f);
    EXPECT_VERTEX(c.segments[1].first, 0.0f, 0.0f, 20.0f); // a-c shortest: a to b
    EXPECT_VERTEX(c.segments[1].second, 5.0f, 0.0f, 20.0f);
    EXPECT_VERTEX(c.segments[2].first, 1.0f, 0.0f, 0.0f); // equilateral: a to b
    EXPECT_VERTEX(c.segments[2].second, 0.0f, 1.0f, 0.0f);
    EXPECT_VERTEX(c.segments[3].first, 10.0f, 0.0f, 0.0f); // c-b shortest: a to c
    EXPECT_VERTEX(c.segments[3].second, 10.0f, 10.0f, 1.0f);
}

// ---- conversion ------------------------------------------------------------------------------

TEST(MeshportConvert, FullSceneGivesExpectedBlocks)
{
    expect_full_scene(convert(tds_write_scene(full_scene())));
}

TEST(MeshportConvert, SkippedAndUnknownChunksDoNotChangeTheResult)
{
    tds_scene s = full_scene();
    std::vector<uint8_t> plain = convert(tds_write_scene(s));
    s.extras = true;
    std::vector<uint8_t> extras = tds_write_scene(s);
    // Guards the test itself: if the writer added little or nothing for `extras`, the comparison
    // below would prove nothing.
    EXPECT_GT(extras.size(), tds_write_scene(full_scene()).size() + 500);
    EXPECT_EQ(convert(extras), plain);

    // Unknown ids at each level, and skip-only chunks too short for what they skip.
    tds_builder b;
    tds_begin(b, 0x4D4D);
    // Written straight into Main, before the Object Mesh chunk, so the reader has to step over it
    // to reach the geometry at all.
    tds_begin(b, 0x0002); // unknown
    tds_put_u32(b, 3);
    tds_end(b);
    tds_begin(b, 0x3D3D);
    tds_begin(b, 0x3D3E); // unknown, with a zero-length-looking payload
    tds_put_u32(b, 0);
    tds_end(b);
    tds_begin(b, 0x4700); // camera without its 32 bytes
    tds_end(b);
    tds_begin(b, 0xB020); // key track announcing 5000 keys
    for (int i = 0; i < 10; ++i)
        tds_put_u8(b, 0);
    // No key data follows the count. The scene comes out unchanged only if the reader goes on from
    // the chunk's stated end rather than from where 5000 keys would end.
    tds_put_u16(b, 5000);
    tds_end(b);
    // Binding the loop to a member of the temporary scene keeps the whole scene alive until the
    // loop ends.
    for (const tds_object& o : full_scene().objects)
        tds_put_object(b, o, false);
    // A chunk with no payload, just the six header bytes, which is the smallest length a chunk can
    // have.
    tds_begin(b, 0x7777); // unknown
    tds_end(b);
    tds_end(b);
    tds_end(b);
    EXPECT_EQ(convert(b.bytes), plain);
}

// Compares raw bytes, so it also catches what parse_frm and the float comparisons let through,
// such as -0 in place of 0 or stray bytes after the last block.
TEST(MeshportConvert, SingleHullObjectIsByteExact)
{
    tds_scene s;
    s.objects.push_back(object("Kbox", {V(0, 0, 0), V(2, 0, 0), V(0, 2, 0), V(0, 0, 2)}, {{0, 1, 2}, {1, 3, 2}}));
    std::vector<uint8_t> frm = convert(tds_write_scene(s));

    std::vector<uint8_t> want;
    // Writes the low byte first whatever the byte order of the machine running the test.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            want.push_back(uint8_t(v >> (8 * i)));
    };
    auto f32 = [&](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        u32(u);
    };
    u32(0);
    u32(0);
    // Plane offset: 16 header bytes + 4 for the count + 4 x 12 for the vertices = 68. The two
    // zeros before it say that there is no launch block and no emitter block.
    u32(68);
    u32(16);
    u32(4);
    for (float f : {0.f, 0.f, 0.f, 2.f, 0.f, 0.f, 0.f, 2.f, 0.f, 0.f, 0.f, 2.f})
        f32(f);
    u32(2);
    u32(0); // (0,1,2): normal +z
    f32(0);
    f32(0);
    f32(1);
    u32(1); // (1,3,2): (-2,0,2) x (-2,2,0) = (-4,-4,-4)
    // Computed in double and rounded once to float; the comparison is bit for bit, so the
    // converter has to arrive at the same float.
    float k = float(-1.0 / std::sqrt(3.0));
    f32(k);
    f32(k);
    f32(k);
    u32(0);
    // 68 + 4 + 2 x 16 + 4 = 108, a check on the hand-built expectation before it is used.
    ASSERT_EQ(want.size(), 108u);
    EXPECT_EQ(frm, want);
}

TEST(MeshportConvert, SceneWithoutHullLaunchOrEmitter)
{
    // Nothing at all: header (0, 0, 20, 16), VK 0, one empty mesh and the end mark.
    std::vector<uint8_t> frm = convert(tds_write_scene(tds_scene{}));
    std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 16, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0};
    EXPECT_EQ(frm, want);

    // Launch points only: the launch block follows the two plane words; no emitter block.
    tds_scene s;
    s.objects.push_back(object("xa", {V(1, 2, 3)}, {}));
    frm = convert(tds_write_scene(s));
    ASSERT_EQ(frm.size(), 44u);
    frm_content c = parse_frm(frm);
    // 16 + 4 + 8: without hull objects the plane block is two zero words, as above. parse_frm
    // stops at the first of them and reaches the launch block by its offset.
    EXPECT_EQ(c.launch_offset, 28u);
    EXPECT_EQ(c.emitter_offset, 0u);
    EXPECT_EQ(c.plane_offset, 20u);
    ASSERT_EQ(c.launch.size(), 1u);
    EXPECT_VERTEX(c.launch[0], 1.0f, 2.0f, 3.0f);

    // Emitters only: no launch block, the segment block right after the plane block.
    tds_scene e;
    e.objects.push_back(object("F1", {V(0, 0, 0), V(1, 0, 0), V(0, 5, 0)}, {{0, 1, 2}}));
    frm = convert(tds_write_scene(e));
    c = parse_frm(frm);
    EXPECT_EQ(c.launch_offset, 0u);
    EXPECT_EQ(c.emitter_offset, 28u);
    // One segment: a 4-byte count and 24 bytes for the two end points.
    EXPECT_EQ(frm.size(), 28u + 4 + 24);
    ASSERT_EQ(c.segments.size(), 1u);
}

// A mesh count of 0 would read as the end of the plane block, so meshes without faces have to be
// left out of it while their vertices still count. k0 and k2 hold one vertex each, which puts k1
// at base 1 and k3 at base 1 + 3 + 1 = 5.
TEST(MeshportConvert, EmptyHullMeshesDoNotHideLaterOnes)
{
    tds_scene s;
    tds_object first = object("k0", {V(0, 0, 0)}, {});
    s.objects.push_back(first);
    s.objects.push_back(object("k1", {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)}, {{0, 1, 2}}));
    s.objects.push_back(object("k2", {V(9, 9, 9)}, {}));
    s.objects.push_back(object("k3", {V(0, 0, 0), V(0, 1, 0), V(1, 0, 0)}, {{0, 1, 2}}));
    frm_content c = parse_frm(convert(tds_write_scene(s)));
    ASSERT_EQ(c.hull.size(), 8u);
    ASSERT_EQ(c.meshes.size(), 2u);
    EXPECT_PLANE(c.meshes[0][0], 1u, 0.0f, 0.0f, 1.0f);
    // k3 lists the corners in the opposite winding to k1, so its normal points to -z and the two
    // meshes cannot be confused.
    EXPECT_PLANE(c.meshes[1][0], 5u, 0.0f, 0.0f, -1.0f);
}

TEST(MeshportConvert, ZeroAreaHullTriangleGetsZeroNormal)
{
    tds_scene s;
    // Three cases side by side: corners on one line, a corner used twice, and a proper triangle
    // that must not be counted with them.
    s.objects.push_back(object("kflat", {V(0, 0, 0), V(1, 1, 1), V(2, 2, 2), V(0, 1, 0)}, {{0, 1, 2}, {0, 0, 3}, {0, 1, 3}}));
    std::vector<uint8_t> tds = tds_write_scene(s);
    FILE* in = fmemopen(tds.data(), tds.size(), "rb");
    ASSERT_NE(in, nullptr);
    std::unique_ptr<mesh_geometry> g(new mesh_geometry);
    std::string err;
    // Goes through read_3ds and build_frm separately to get at the number build_frm returns, which
    // meshport_convert_bytes does not hand out in its arguments. The null listing means no counts
    // are printed.
    ASSERT_TRUE(read_3ds(in, *g, nullptr, err)) << err;
    std::fclose(in);
    std::vector<uint8_t> frm;
    EXPECT_EQ(build_frm(*g, frm), 2u);
    frm_content c = parse_frm(frm);
    ASSERT_EQ(c.meshes.size(), 1u);
    ASSERT_EQ(c.meshes[0].size(), 3u);
    EXPECT_PLANE(c.meshes[0][0], 0u, 0.0f, 0.0f, 0.0f);
    EXPECT_PLANE(c.meshes[0][1], 0u, 0.0f, 0.0f, 0.0f);
    // The cross product is (1, 1, 1) x (0, 1, 0) = (-1, 0, 1), whose scaled form has no exact
    // float value, so only finiteness is checked.
    for (float n : c.meshes[0][2].n)
        EXPECT_TRUE(std::isfinite(n));
}

// The accepting side of the limits; damaged_cases goes one past each of them. The 31 other hull
// objects bring one triangle each, 8223 in total, so the limit of 8192 triangles holds per object
// and not for the whole hull.
TEST(MeshportConvert, CapacitiesAreUsableToTheLimit)
{
    tds_scene s;
    // 32 hull objects sharing 8192 vertices; the last holds 8192 triangles.
    for (int m = 0; m < 32; ++m) {
        tds_object o;
        o.name = "k" + std::to_string(m);
        uint32_t n = 256;
        for (uint32_t i = 0; i < n; ++i)
            o.vertices.push_back(V(float(i), float(i * i % 97), float(m)));
        uint32_t faces = m == 31 ? 8192 : 1;
        // The modulo keeps corners within the object's 256 vertices while the triangle count runs
        // far beyond them: triangle 255 uses 255, 0 and 1.
        for (uint32_t t = 0; t < faces; ++t)
            o.faces.push_back({uint16_t(t % n), uint16_t((t + 1) % n), uint16_t((t + 2) % n)});
        s.objects.push_back(o);
    }
    tds_object launch, emit, ocean;
    launch.name = "xmany";
    emit.name = "fmany";
    ocean.name = "ocean"; // dropped objects are not limited
    for (uint32_t i = 0; i < 8192; ++i) {
        launch.vertices.push_back(V(float(i), 0, 0));
        emit.vertices.push_back(V(float(i), float(i % 7), 0));
    }
    for (uint32_t i = 0; i < 9000; ++i)
        ocean.vertices.push_back(V(0, 0, 0));
    // The highest corner used is 4095 + 2 = 4097, well inside the 8192 vertices.
    for (uint32_t t = 0; t < 4096; ++t)
        emit.faces.push_back({uint16_t(t), uint16_t(t + 1), uint16_t(t + 2)});
    s.objects.push_back(launch);
    s.objects.push_back(emit);
    s.objects.push_back(ocean);
    frm_content c = parse_frm(convert(tds_write_scene(s)));
    EXPECT_EQ(c.hull.size(), 8192u);
    ASSERT_EQ(c.meshes.size(), 32u);
    EXPECT_EQ(c.meshes[31].size(), 8192u);
    // The last object follows 31 objects of 256 vertices, so its first corner is 7936.
    EXPECT_EQ(c.meshes[31][0].corner, 31u * 256);
    EXPECT_EQ(c.launch.size(), 8192u);
    EXPECT_EQ(c.segments.size(), 4096u);
}

TEST(MeshportConvert, ListingShowsCountsIndentedByDepth)
{
    tds_scene s;
    s.objects.push_back(object("kb", {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)}, {{0, 1, 2}}));
    std::vector<uint8_t> tds = tds_write_scene(s);
    FILE* in = fmemopen(tds.data(), tds.size(), "rb");
    char* text = nullptr;
    size_t len = 0;
    FILE* listing = open_memstream(&text, &len);
    std::unique_ptr<mesh_geometry> g(new mesh_geometry);
    std::string err;
    EXPECT_TRUE(read_3ds(in, *g, listing, err)) << err;
    std::fclose(in);
    // open_memstream sets `text` and `len` only on a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller and is freed below.
    std::fclose(listing);
    // Main, Object Mesh, Object Block, Tri-Mesh: each level adds two to the field width.
    EXPECT_EQ(std::string(text, len), "          Vertices: 3\n          Faces: 1\n");
    std::free(text);
}

TEST(MeshportConvert, OutputNameReplacesTheFileNameExtension)
{
    // Only a dot after the last slash starts an extension, so the dots in "models.old" and
    // "dir.v2" stay. A dot that begins the file name is not one either, hence ".hidden.frm". The
    // extension itself is not looked at: "a.b" becomes "a.frm".
    const std::pair<const char*, const char*> cases[] = {
        {"ship.3ds", "ship.frm"},
        {"SHIP.3DS", "SHIP.frm"},
        {"models.old/ship.3ds", "models.old/ship.frm"},
        {"./ship.3ds", "./ship.frm"},
        {"ship", "ship.frm"},
        {"dir.v2/ship", "dir.v2/ship.frm"},
        {"a.b.3ds", "a.b.frm"},
        {".hidden", ".hidden.frm"},
        {"/abs/x.y/.hidden", "/abs/x.y/.hidden.frm"},
        {"a.b", "a.frm"},
    };
    for (auto& [in, out] : cases)
        EXPECT_EQ(frm_output_name(in), out) << in;
}

// Vertex and face lists standing outside any object block belong to no object: they are ignored,
// whatever object came before them.
void put_stray_lists(tds_builder& b, bool in_tri_mesh, bool vertices, bool faces)
{
    if (in_tri_mesh)
        tds_begin(b, 0x4100);
    if (vertices) {
        tds_begin(b, 0x4110);
        tds_put_u16(b, 3);
        // The 9s occur nowhere in the real objects of the test, so vertices that leak into an
        // object show up in the output.
        for (float f : {0.f, 0.f, 0.f, 9.f, 0.f, 0.f, 0.f, 0.f, 9.f})
            tds_put_f32(b, f);
        tds_end(b);
    }
    if (faces) {
        tds_begin(b, 0x4120);
        tds_put_u16(b, 1);
        // Three corners and a fourth 16-bit word of flags. The corners 0 to 2 also fit the hull
        // object's four vertices, so a face list wrongly attached to it would pass the range check
        // and appear as one more plane.
        for (uint16_t v : {0, 1, 2, 0})
            tds_put_u16(b, v);
        tds_end(b);
    }
    if (in_tri_mesh)
        tds_end(b);
}

TEST(MeshportConvert, ListsOutsideAnObjectBlockAreIgnored)
{
    const tds_object hull = object("Kbody", {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0), V(0, 0, 2)}, {{0, 1, 2}, {0, 2, 3}});
    const tds_object gun = object("Xgun", {V(1, 3, 2)}, {});
    const tds_object exhaust = object("fexh", {V(0, 0, 0), V(1, 0, 0), V(0, 5, 0)}, {{0, 1, 2}});
    struct stray_case {
        const char* what;
        int after;       // the stray lists follow this many of the objects (-1: in Main, after Object Mesh)
        bool in_tri_mesh;
        bool vertices;
        bool faces;
    };
    const stray_case cases[] = {
        {"tri-mesh after the hull object", 1, true, true, true},
        {"bare lists after the hull object", 1, false, true, true},
        {"face list alone after the hull object", 1, false, false, true},
        {"vertex list after the launch object", 2, false, true, false},
        {"lists after the emitter object", 3, true, true, true},
        {"face list before any object", 0, false, false, true},
        {"lists in Main after Object Mesh", -1, true, true, true},
    };
    // One object for each output block, so that a stray list picked up as hull, launch or emitter
    // data would change the result.
    const std::vector<tds_object> objects = {hull, gun, exhaust};
    tds_scene plain;
    plain.objects = objects;
    std::vector<uint8_t> want = convert(tds_write_scene(plain));
    for (const stray_case& c : cases) {
        tds_builder b;
        tds_begin(b, 0x4D4D);
        tds_begin(b, 0x3D3D);
        // Runs one round past the last object so that `after` = 3 can place the lists behind all
        // three. With -1 no round matches and the lists go into Main further down.
        for (size_t i = 0; i <= objects.size(); ++i) {
            if (int(i) == c.after)
                put_stray_lists(b, c.in_tri_mesh, c.vertices, c.faces);
            if (i < objects.size())
                tds_put_object(b, objects[i], false);
        }
        tds_end(b);
        if (c.after < 0)
            put_stray_lists(b, c.in_tri_mesh, c.vertices, c.faces);
        tds_end(b);
        std::vector<uint8_t> frm;
        std::string err;
        EXPECT_TRUE(meshport_convert_bytes(b.bytes.data(), b.bytes.size(), frm, err)) << c.what << ": " << err;
        EXPECT_EQ(frm, want) << c.what;
    }
}

// ---- damaged input ---------------------------------------------------------------------------

std::vector<uint8_t> small_scene_bytes()
{
    tds_scene s;
    s.objects.push_back(object("kb", {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)}, {{0, 1, 2}}));
    return tds_write_scene(s);
}

// Main { Object Mesh { body } } with `body` written by `fn`.
template <class Fn> std::vector<uint8_t> scene_with(Fn fn, bool trailing_keyframer = false)
{
    tds_builder b;
    tds_begin(b, 0x4D4D);
    tds_begin(b, 0x3D3D);
    fn(b);
    tds_end(b);
    if (trailing_keyframer) {
        tds_begin(b, 0xB000);
        for (int i = 0; i < 16; ++i)
            tds_put_u8(b, 0);
        tds_end(b);
    }
    tds_end(b);
    return b.bytes;
}

void put_u32_at(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Cheap way to reach a given count. The faces repeat corners 0, 1 and 2, so an object with faces
// needs at least 3 vertices. Coordinates go in without the axis swap, which makes no difference
// where the file is refused.
tds_object big_object(const char* name, uint32_t vertices, uint32_t faces)
{
    tds_object o;
    o.name = name;
    for (uint32_t i = 0; i < vertices; ++i)
        o.vertices.push_back(V(float(i), float(i % 3), 1));
    for (uint32_t t = 0; t < faces; ++t)
        o.faces.push_back({0, 1, 2});
    return o;
}

struct damaged_case {
    // Also the name of the case's folder in the program test, so it has to be distinct and usable
    // as a file name.
    const char* name;
    std::vector<uint8_t> bytes;
    // A fragment looked for inside the reported error, not the whole text.
    const char* message;
};

std::vector<damaged_case> damaged_cases()
{
    std::vector<damaged_case> cases;
    cases.push_back({"empty", {}, "the file is empty"});
    cases.push_back({"not_3ds", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, "not a 3DS file"});

    // A length counts the header too, so 6 is the minimum. With 0 a reader that trusted it would
    // stay at the same offset for ever.
    cases.push_back({"zero_length_chunk", scene_with([](tds_builder& b) {
                         tds_put_u16(b, 0x1234);
                         tds_put_u32(b, 0);
                     }),
                     "chunk 0x1234 at offset 12 has a bad length (0)"});
    cases.push_back({"length_below_header", scene_with([](tds_builder& b) {
                         tds_put_u16(b, 0x4000);
                         tds_put_u32(b, 5);
                     }),
                     "has a bad length (5)"});
    {
        // The object block claims more than its Object Mesh parent holds; the file goes on.
        std::vector<uint8_t> b = scene_with(
            [](tds_builder& b) { tds_put_object(b, big_object("kb", 3, 1), false); }, true);
        // Offset 14 is the length field of the chunk at 12. The claim reaches to 12 + 80 = 92,
        // beyond the parent, while the trailing chunk of 6 + 16 = 22 bytes keeps the file longer
        // than that. So the parent's limit has to be what fails, not the end of the file.
        put_u32_at(b, 14, 80);
        cases.push_back({"chunk_past_parent", b, "chunk 0x4000 at offset 12 (length 80) runs past its parent chunk"});
    }
    {
        std::vector<uint8_t> b = small_scene_bytes();
        // Offset 2 is the length of the Main chunk itself, which now claims 10 bytes more than the
        // file has.
        put_u32_at(b, 2, uint32_t(b.size() + 10));
        cases.push_back({"chunk_past_file", b, "chunk 0x4D4D at offset 0"});
    }
    {
        std::vector<uint8_t> b = small_scene_bytes();
        // The length fields still state the full sizes; only the data behind them is cut off.
        b.resize(40); // inside the vertex list
        cases.push_back({"truncated_in_vertices", b, "runs past the end of the file"});
    }
    {
        std::vector<uint8_t> b = small_scene_bytes();
        // Half of a six-byte header after a complete Main chunk: leftover bytes at the end are an
        // error and not ignored.
        b.insert(b.end(), {0x4D, 0x4D, 0x00});
        cases.push_back({"trailing_partial_header", b, "header at offset"});
    }
    cases.push_back({"vertex_count_past_data", scene_with([](tds_builder& b) {
                         tds_begin(b, 0x4000);
                         tds_put_string(b, "kb");
                         tds_begin(b, 0x4100);
                         tds_begin(b, 0x4110);
                         tds_put_u16(b, 10);
                         // Six floats are 24 bytes, room for 24 / 12 = 2 vertices against the 10
                         // announced.
                         for (int i = 0; i < 6; ++i)
                             tds_put_f32(b, 1.0f);
                         tds_end(b);
                         tds_end(b);
                         tds_end(b);
                     }),
                     "vertex list of object 'kb' holds 10 vertices but its chunk has room for 2"});
    cases.push_back({"face_count_past_data", scene_with([](tds_builder& b) {
                         tds_begin(b, 0x4000);
                         tds_put_string(b, "fx");
                         tds_begin(b, 0x4100);
                         tds_begin(b, 0x4110);
                         tds_put_u16(b, 3);
                         for (int i = 0; i < 9; ++i)
                             tds_put_f32(b, float(i));
                         tds_end(b);
                         tds_begin(b, 0x4120);
                         tds_put_u16(b, 5);
                         // Four 16-bit words are 8 bytes, exactly one face against the 5
                         // announced.
                         for (uint16_t v : {0, 1, 2, 0})
                             tds_put_u16(b, v);
                         tds_end(b);
                         tds_end(b);
                         tds_end(b);
                     }),
                     "face list of object 'fx' holds 5 faces but its chunk has room for 1"});
    {
        tds_object o = big_object("kb", 3, 0);
        o.faces.push_back({0, 7, 1});
        cases.push_back({"corner_out_of_range",
                         scene_with([&](tds_builder& b) { tds_put_object(b, o, false); }),
                         "face 0 of object 'kb' uses vertex 7 but the object has 3 vertices"});
    }
    {
        tds_object o = big_object("xgun", 3, 0);
        // Corner 3 is the first value out of range for 3 vertices. Launch objects put no faces
        // into the output, but their corners are checked all the same.
        o.faces.push_back({0, 1, 3});
        cases.push_back({"corner_out_of_range_launch_object",
                         scene_with([&](tds_builder& b) { tds_put_object(b, o, false); }),
                         "uses vertex 3 but the object has 3 vertices"});
    }
    // Corners are checked when the face list is read, so the vertex list has to come first within
    // an object; here the count is still 0 at that point.
    cases.push_back({"faces_before_vertices", scene_with([](tds_builder& b) {
                         tds_begin(b, 0x4000);
                         tds_put_string(b, "Kx");
                         tds_begin(b, 0x4100);
                         tds_begin(b, 0x4120);
                         tds_put_u16(b, 1);
                         for (uint16_t v : {0, 1, 2, 0})
                             tds_put_u16(b, v);
                         tds_end(b);
                         tds_end(b);
                         tds_end(b);
                     }),
                     "object has 0 vertices"});
    cases.push_back({"vertex_list_without_count", scene_with([](tds_builder& b) {
                         tds_begin(b, 0x4000);
                         tds_put_string(b, "kb");
                         tds_begin(b, 0x4110);
                         tds_end(b);
                         tds_end(b);
                     }),
                     "vertex list of object 'kb' has no count"});
    cases.push_back({"unterminated_name", scene_with([](tds_builder& b) {
                         tds_begin(b, 0x4000);
                         // The chunk ends right after the last letter. The name starts at 12 + 6 =
                         // 18, and the search for its closing zero must stop at the chunk's end.
                         for (char c : std::string("kbody"))
                             tds_put_u8(b, uint8_t(c));
                         tds_end(b);
                     }),
                     "object name at offset 18 is not terminated"});
    {
        // The lengths are all consistent, so nothing but the depth of the nesting can be refused.
        tds_builder b;
        tds_begin(b, 0x4D4D);
        for (int i = 0; i < 40; ++i)
            tds_begin(b, 0x3D3D);
        for (int i = 0; i < 40; ++i)
            tds_end(b);
        tds_end(b);
        cases.push_back({"nested_too_deep", b.bytes, "nested too deeply"});
    }
    {
        tds_object o = big_object("kb", 3, 1);
        // Set after the object is built, so the counts and corners stay valid and only the
        // coordinate is at fault.
        o.vertices[1].y = std::nanf("");
        cases.push_back({"nan_vertex", scene_with([&](tds_builder& b) { tds_put_object(b, o, false); }),
                         "vertex 1 of object 'kb' is not a finite number"});
    }
    cases.push_back({"too_many_hull_objects", scene_with([](tds_builder& b) {
                         for (int i = 0; i < 33; ++i)
                             tds_put_object(b, big_object("kpart", 3, 1), false);
                     }),
                     "too many hull objects (more than 32)"});
    // 8000 + 193 = 8193, one over the limit. Neither object exceeds it alone, so the check has to
    // be on the running total; the emitter case below does the same with 4000 + 97 = 4097.
    cases.push_back({"too_many_hull_vertices", scene_with([](tds_builder& b) {
                         tds_put_object(b, big_object("k1", 8000, 1), false);
                         tds_put_object(b, big_object("k2", 193, 1), false);
                     }),
                     "too many hull vertices (more than 8192)"});
    cases.push_back({"too_many_hull_triangles",
                     scene_with([](tds_builder& b) { tds_put_object(b, big_object("k1", 3, 8193), false); }),
                     "hull object 'k1' has too many triangles (more than 8192)"});
    cases.push_back({"too_many_emitter_triangles", scene_with([](tds_builder& b) {
                         tds_put_object(b, big_object("f1", 3, 4000), false);
                         tds_put_object(b, big_object("f2", 3, 97), false);
                     }),
                     "too many emitter triangles (more than 4096)"});
    cases.push_back({"too_many_launch_points",
                     scene_with([](tds_builder& b) { tds_put_object(b, big_object("x1", 8193, 0), false); }),
                     "too many launch point vertices (more than 8192)"});
    return cases;
}

TEST(MeshportDamaged, LibraryRefusesEachCase)
{
    for (const damaged_case& c : damaged_cases()) {
        std::vector<uint8_t> frm;
        std::string err;
        EXPECT_FALSE(meshport_convert_bytes(c.bytes.data(), c.bytes.size(), frm, err)) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
}

// A refused input must leave an existing output untouched. The folder listing shows as well that
// no half-written or temporary file stays behind.
TEST(MeshportDamaged, ProgramExitsOneAndKeepsTheOldOutput)
{
    std::string dir = make_temp_dir();
    for (const damaged_case& c : damaged_cases()) {
        // A folder per case, so that the listing below shows the leavings of this case alone.
        std::string sub = dir + "/" + c.name;
        mkdir(sub.c_str(), 0755);
        std::string in = sub + "/model.3ds", out = sub + "/model.frm";
        write_bytes(in, c.bytes);
        write_bytes(out, {'o', 'l', 'd'});
        std::string text;
        EXPECT_EQ(run_meshport({in}, text, dir), 1) << c.name << "\n" << text;
        EXPECT_NE(text.find(in + ": "), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("no output written"), std::string::npos) << c.name;
        EXPECT_EQ(read_bytes(out), (std::vector<uint8_t>{'o', 'l', 'd'})) << c.name;
        EXPECT_EQ(list_dir(sub), (std::vector<std::string>{"model.3ds", "model.frm"})) << c.name;
    }
}

// ---- command line ----------------------------------------------------------------------------

const char banner[] = "3DS file converter.\tGREYWELL project (1997-) \n\n";

TEST(MeshportCommandLine, WithoutArgumentPrintsUsage)
{
    std::string dir = make_temp_dir(), text;
    EXPECT_EQ(run_meshport({}, text, dir), 1);
    // Compares the entire text, so the banner has to come first and nothing else may be printed.
    EXPECT_EQ(text, std::string(banner) + "Usage: meshport file.3ds \n");
}

TEST(MeshportCommandLine, UnopenableInputIsReported)
{
    std::string dir = make_temp_dir(), text;
    std::string missing = dir + "/missing.3ds";
    EXPECT_EQ(run_meshport({missing}, text, dir), 1);
    EXPECT_EQ(text, std::string(banner) + "Can't open " + missing + "!\n");
    // A folder as input has to be refused in the same way as a missing file, although on Linux
    // opening a folder for reading can succeed.
    EXPECT_EQ(run_meshport({dir}, text, dir), 1);
    EXPECT_NE(text.find("Can't open " + dir + "!"), std::string::npos);
    // Holds because run_meshport keeps its log outside `dir`; anything found here would come from
    // the program.
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST(MeshportCommandLine, ConvertsBesideTheInputAndReplacesTheOldOutput)
{
    std::string dir = make_temp_dir();
    std::string folder = dir + "/models.old";
    mkdir(folder.c_str(), 0755);
    std::vector<uint8_t> tds = tds_write_scene(full_scene());
    write_bytes(folder + "/ship.3ds", tds);
    write_bytes(folder + "/ship.frm", {'o', 'l', 'd'});
    std::string text;
    EXPECT_EQ(run_meshport({folder + "/ship.3ds", "-verbose"}, text, dir), 0) << text;
    // rfind with position 0 tests whether the text starts with the banner, without searching
    // further.
    EXPECT_EQ(text.rfind(banner, 0), 0u) << text;
    // Four vertices and three faces are Kbody's counts; no other object in the scene has either
    // number.
    EXPECT_NE(text.find("Vertices: 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Faces: 3\n"), std::string::npos) << text;
    expect_full_scene(read_bytes(folder + "/ship.frm"));
    EXPECT_EQ(list_dir(folder), (std::vector<std::string>{"ship.3ds", "ship.frm"}));
    // Would exist if the extension were cut at the dot in the folder name "models.old".
    EXPECT_FALSE(exists(dir + "/models.frm"));

    // A name without an extension gets ".frm" appended.
    write_bytes(folder + "/hull", tds);
    EXPECT_EQ(run_meshport({folder + "/hull"}, text, dir), 0) << text;
    expect_full_scene(read_bytes(folder + "/hull.frm"));
}

TEST(MeshportCommandLine, ZeroAreaTriangleWarns)
{
    std::string dir = make_temp_dir(), text;
    tds_scene s;
    s.objects.push_back(object("kflat", {V(0, 0, 0), V(1, 1, 1), V(2, 2, 2)}, {{0, 1, 2}}));
    write_bytes(dir + "/flat.3ds", tds_write_scene(s));
    // Zero-area triangles are a warning, not an error: the exit code stays 0 and the output is
    // written.
    EXPECT_EQ(run_meshport({dir + "/flat.3ds"}, text, dir), 0) << text;
    EXPECT_NE(text.find("warning: 1 hull triangle(s) of zero area"), std::string::npos) << text;
    EXPECT_TRUE(exists(dir + "/flat.frm"));
}

TEST(MeshportCommandLine, OutputThatCannotBeWrittenFails)
{
    std::string dir = make_temp_dir(), text;
    write_bytes(dir + "/ship.3ds", small_scene_bytes());
    mkdir((dir + "/ship.frm").c_str(), 0755); // a folder in the output's place
    EXPECT_EQ(run_meshport({dir + "/ship.3ds"}, text, dir), 1) << text;
    EXPECT_NE(text.find("Can't write " + dir + "/ship.frm!"), std::string::npos) << text;
    // The folder in the output's place is still there, and no temporary file was left beside it.
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"ship.3ds", "ship.frm"}));

    // The output would be the input itself.
    std::vector<uint8_t> tds = small_scene_bytes();
    write_bytes(dir + "/self.frm", tds);
    // Replacing the extension of self.frm gives self.frm again, so the program has to notice this
    // and leave the input as it was.
    EXPECT_EQ(run_meshport({dir + "/self.frm"}, text, dir), 1) << text;
    EXPECT_NE(text.find("would replace the input"), std::string::npos) << text;
    EXPECT_EQ(read_bytes(dir + "/self.frm"), tds);
}

TEST(MeshportCommandLine, WriteFailureGivesTheReason)
{
    struct write_case {
        const char* what;
        std::string input;  // relative to the test folder
        std::string output; // what "Can't write" names
        int error;          // the errno whose text follows the message
    };
    std::string dir = make_temp_dir();
    // The input name stays within the usual limit of 255 characters, so the file can be created
    // and read; the longer ".frm" ending alone pushes the output over it.
    std::string long_stem(252, 'n'); // 254 characters in, 256 out: one more than a name may have
    std::vector<write_case> cases = {
        {"output is a folder", "ship.3ds", "ship.frm", EISDIR},
        {"output name too long", long_stem + ".b", long_stem + ".frm", ENAMETOOLONG},
    };
    if (geteuid() != 0) // permissions do not stop the superuser
        cases.push_back({"folder not writable", "locked/ship.3ds", "locked/ship.frm", EACCES});
    mkdir((dir + "/ship.frm").c_str(), 0755);
    mkdir((dir + "/locked").c_str(), 0755);
    for (const write_case& c : cases) {
        write_bytes(dir + "/" + c.input, small_scene_bytes());
        // The folder is locked after the input has been written into it. Mode 0555 still lets the
        // program read the input but not create a file beside it.
        chmod((dir + "/locked").c_str(), 0555);
        std::string text;
        EXPECT_EQ(run_meshport({dir + "/" + c.input}, text, dir), 1) << c.what << "\n" << text;
        // The reason must be the text of the errno from the failed write, so a later call that
        // overwrites errno before the message is printed would show up here.
        std::string line = "Can't write " + dir + "/" + c.output + "! (" + std::strerror(c.error) + ")\n";
        EXPECT_NE(text.find(line), std::string::npos) << c.what << ": want " << line << text;
        // Unlocked again after each run, so the next case can write its input and the folder can
        // be deleted later.
        chmod((dir + "/locked").c_str(), 0755);
    }
}

} // namespace
