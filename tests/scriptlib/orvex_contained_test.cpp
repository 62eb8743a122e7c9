// What a script can reach on the host's disk while a container is mounted: every path-taking
// procedure of Guile against a container folder, a folder of the interpreter's installation (a
// GUILE_LOAD_PATH folder the test makes) and another host folder, reading and writing. Writes
// into the installation are refused, reads through a symbolic link out of it too, and the host's
// files stay as they were.
#include "tests/scriptlib/orvex_host_fixture.h"

#include <algorithm>
#include <set>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// (try PATH THUNK): "ok", "#f" when the thunk answers #f, "E<errno>" for a system error (with " unnamed" when its message does
// not name PATH), else the error's key.
const char* kTry =
    "eval (define (try path thunk) (catch #t (lambda () (if (thunk) \"ok\" \"#f\")) (lambda (k . a)"
    " (let ((errno (and (= (length a) 4) (pair? (cadddr a)) (car (cadddr a))))"
    " (text (if (and (pair? (cdr a)) (string? (cadr a))) (apply format #f (cadr a) (caddr a)) \"\")))"
    " (if (and (eq? k 'system-error) (integer? errno))"
    " (string-append \"E\" (number->string errno) (if (string-contains text path) \"\" \" unnamed\"))"
    " (symbol->string k))))))";

// (reset! DIR): DIR/f.txt holds "data", DIR/d is an empty folder, the new names are gone
// (container folders only: the host's are never written).
const char* kReset =
    "eval (define (reset! d) (for-each (lambda (n) (false-if-exception (delete-file (string-append d n))))"
    " '(\"/n.txt\" \"/n2.txt\" \"/f2.txt\")) (for-each (lambda (n) (false-if-exception (rmdir (string-append d n))))"
    " '(\"/nd\" \"/d\")) (mkdir (string-append d \"/d\"))"
    " (call-with-output-file (string-append d \"/f.txt\") (lambda (p) (display \"data\" p))) 1)";

// One operation: "%D" stands for the place's folder. Outcomes: in the container, in the
// installation, on another host path (which names a container file while one is mounted).
struct Case {
    const char* expr;
    const char* box;
    const char* inst;
    const char* host;
};

const Case kCases[] = {
    // reading
    {"(close-port (open-file \"%D/f.txt\" \"r\"))", "ok", "ok", "ok"},
    {"(close-port (open-file \"%D/f.txt\" \"rb\"))", "ok", "ok", "ok"},
    {"(close-port (open-input-file \"%D/f.txt\"))", "ok", "ok", "ok"},
    {"(close-port ((@ (guile) open-input-file) \"%D/f.txt\"))", "ok", "ok", "ok"},
    {"(close-port (open \"%D/f.txt\" O_RDONLY))", "ok", "ok", "ok"},
    {"(stat \"%D/f.txt\")", "ok", "ok", "ok"},
    {"(opendir \"%D/d\")", "ok", "ok", "ok"},
    // opening for writing: every mode with w, a or +
    {"(close-port (open-file \"%D/f.txt\" \"w\"))", "ok", "E30", "ok"},
    {"(close-port (open-file \"%D/f.txt\" \"wb\"))", "ok", "E30", "ok"},
    {"(close-port (open-file \"%D/f.txt\" \"a\"))", "ok", "E30", "ok"},
    {"(close-port (open-file \"%D/f.txt\" \"r+\"))", "ok", "E30", "ok"},
    {"(close-port (open-file \"%D/f.txt\" \"rb+\"))", "ok", "E30", "ok"},
    {"(close-port (open-file \"%D/f.txt\" \"r+b\"))", "ok", "E30", "ok"},
    {"(close-port (open-file \"%D/f.txt\" \"w+\"))", "ok", "E30", "ok"},
    {"(close-port (open-file \"%D/f.txt\" \"a+\"))", "E22", "E30", "E22"},
    {"(close-port (open-output-file \"%D/f.txt\" 'truncate))", "ok", "E30", "ok"},
    {"(close-port ((@ (guile) open-output-file) \"%D/f.txt\"))", "ok", "E30", "ok"},
    {"(call-with-output-file \"%D/n.txt\" (lambda (p) (display 1 p)))", "ok", "E30", "ok"},
    {"(close-port (open \"%D/f.txt\" O_WRONLY))", "ok", "E30", "ok"},
    {"(close-port (open \"%D/f.txt\" O_RDWR))", "ok", "E30", "ok"},
    {"(close-port (open \"%D/n.txt\" (logior O_RDONLY O_CREAT)))", "E2", "E30", "E2"},
    {"(close (open-fdes \"%D/f.txt\" O_WRONLY))", "E95", "E30", "E95"},
    // changing files and folders
    {"(copy-file \"%D/f.txt\" \"%D/n.txt\")", "ok", "E30", "ok"},
    {"(rename-file \"%D/f.txt\" \"%D/n.txt\")", "ok", "#f", "ok"},
    {"((@ (guile) rename-file) \"%D/f.txt\" \"%D/n.txt\")", "ok", "E30", "ok"},
    {"((@ (guile) delete-file) \"%D/f.txt\")", "ok", "E30", "ok"},
    {"(delete-file \"%D/f.txt\")", "ok", "#f", "ok"},
    {"(make-directory \"%D/nd\")", "ok", "#f", "ok"},
    {"(delete-directory \"%D/d\")", "ok", "#f", "ok"},
    {"(truncate-file \"%D/f.txt\" 0)", "ok", "E30", "ok"},
    {"(truncate-file \"%D/f.txt\" 2)", "E95", "E30", "E95"},
    {"(chmod \"%D/f.txt\" #o600)", "E95", "E30", "E95"},
    {"(utime \"%D/f.txt\" 1 1)", "E95", "E30", "E95"},
    {"(chown \"%D/f.txt\" (getuid) (getgid))", "E95", "E30", "E95"},
    {"(symlink \"/\" \"%D/n.txt\")", "E95", "E30", "E95"},
    {"(link \"%D/f.txt\" \"%D/n.txt\")", "ok", "E30", "ok"},
    {"(mkdir \"%D/nd\")", "ok", "E30", "ok"},
    {"(rmdir \"%D/d\")", "ok", "E30", "ok"},
    {"(mkstemp! (string-copy \"%D/tXXXXXX\"))", "E95", "E30", "E95"},
    {"(mkdtemp (string-copy \"%D/tXXXXXX\"))", "E95", "E30", "E95"},
    {"(mknod \"%D/n.txt\" 'regular #o644 0)", "E95", "E30", "E95"},
    // a port open on the file, for the procedures that take one
    {"(chmod (open-file \"%D/f.txt\" \"r\") #o600)", "wrong-type-arg", "E30", "wrong-type-arg"},
    {"(truncate-file (open-file \"%D/f.txt\" \"r\") 0)", "wrong-type-arg", "E30", "wrong-type-arg"},
};

std::set<std::string> listing(const std::string& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(OrvexHostTest, NoPathProcedureWritesTheHostOrFollowsALinkOutOfTheInstallation)
{
    const std::string inst = dir + "/inst", host = dir + "/h", outside = dir + "/outside";
    for (const std::string& d : {inst, host, outside}) {
        fs::create_directories(d + "/d");
        std::ofstream(d + "/f.txt") << "data";
        fs::permissions(d + "/f.txt", fs::perms(0644));
    }
    fs::create_symlink(outside + "/f.txt", inst + "/out.txt");
    fs::create_symlink(outside, inst + "/outdir");
    env = {{"GUILE_LOAD_PATH", inst}};
    struct stat before{};
    ASSERT_EQ(::stat((inst + "/f.txt").c_str(), &before), 0);

    std::string box_setup = "eval (begin";
    for (const std::string& d : {std::string("/box"), host}) // the container's copies of the folders
        for (size_t i = d.find('/', 1);; i = d.find('/', i + 1)) {
            box_setup += " (false-if-exception (mkdir \"" + d.substr(0, i) + "\"))";
            if (i == std::string::npos)
                break;
        }
    box_setup += " 1)";
    std::vector<std::pair<std::string, std::string>> steps = {
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kTry, "*"},
        {kReset, "*"},
        {box_setup, "2 1"},
        // The folder is the installation's while mounted.
        {"eval (%search-load-path \"f.txt\")", "1 " + inst + "/f.txt"},
    };
    auto sub = [](std::string e, const std::string& folder) {
        for (size_t at; (at = e.find("%D")) != std::string::npos;)
            e.replace(at, 2, folder);
        return e;
    };
    for (const Case& c : kCases)
        for (const auto& [folder, want] : {std::pair<std::string, std::string>{"/box", c.box}, {inst, c.inst},
                                          {host, c.host}}) {
            if (folder != inst)
                steps.push_back({"eval (reset! \"" + folder + "\")", "2 1"});
            steps.push_back({"eval (try \"" + folder + "\" (lambda () " + sub(c.expr, folder) + "))", "1 " + want});
        }
    // Reading through a symbolic link that leads out of the installation is refused (EACCES).
    for (const char* e : {"(open-file \"%D/out.txt\" \"r\")", "(open-input-file \"%D/out.txt\")",
                          "(call-with-input-file \"%D/outdir/f.txt\" read-line)", "(stat \"%D/out.txt\")",
                          "(file-exists? \"%D/outdir/f.txt\")", "(load \"%D/out.txt\")",
                          "(primitive-load \"%D/outdir/f.txt\")", "(primitive-load-path \"out.txt\")",
                          "(copy-file \"%D/out.txt\" \"/box/n.txt\")", "(opendir \"%D/outdir\")",
                          "(open \"%D/out.txt\" O_RDONLY)"})
        steps.push_back({"eval (try \"" + inst + "/out\" (lambda () " + sub(e, inst) + "))", "1 E13"});
    // The null device may be written.
    steps.push_back({"eval (try \"\" (lambda () (call-with-output-file *null-device* (lambda (p) (display 1 p)))))",
                     "1 ok"});
    steps.push_back({"eval (try \"\" (lambda () (close-port (open-file *null-device* \"r+\"))))", "1 ok"});
    expect_run(steps);

    // The host's folders hold what they held.
    for (const std::string& d : {host, outside})
        EXPECT_EQ(listing(d), (std::set<std::string>{"d", "f.txt"})) << d;
    EXPECT_EQ(listing(inst), (std::set<std::string>{"d", "f.txt", "out.txt", "outdir"}));
    for (const std::string& d : {inst, host, outside}) {
        EXPECT_EQ(slurp(d + "/f.txt"), "data") << d;
        EXPECT_TRUE(listing(d + "/d").empty()) << d;
    }
    struct stat after{};
    ASSERT_EQ(::stat((inst + "/f.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
}

} // namespace

namespace {

// Searching the installation changes no load path another thread reads: threads that look a
// container module up (by %search-load-path and by use-modules in fresh modules) never miss while
// other threads search and load from the installation.
TEST_F(OrvexHostTest, InstallationSearchesLeaveOtherThreadsContainerSearchesAlone)
{
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {"eval (begin (mkdir \"/lib\") (mkdir \"/lib/m\") (call-with-output-file \"/lib/m/a.scm\" (lambda (p)"
         " (display \"(define-module (m a) #:export (a))\\n(define a 7)\\n\" p))) (add-to-load-path \"/lib\") 1)",
         "2 1"},
        {"eval (define done #f)", "*"},
        // Installation searches and loads, over and over, until the container searches are done.
        {"eval (define installation (map (lambda (i) (thread (lambda () (let loop ((n 0)) (if done n"
         " (begin (%search-load-path \"ice-9/q\") (primitive-load-path \"srfi/srfi-2\" #f) (loop (+ n 1))))))))"
         " '(1 2)))",
         "*"},
        {"eval (define (search-misses count) (let loop ((i 0) (misses 0)) (if (= i count) misses"
         " (loop (+ i 1) (if (equal? (%search-load-path \"m/a\") \"/lib/m/a.scm\") misses (+ misses 1))))))",
         "*"},
        {"eval (define (use-misses count) (let loop ((i 0) (misses 0)) (if (= i count) misses"
         " (loop (+ i 1) (if (catch #t (lambda () (= 7 (eval '(begin (use-modules (m a)) a)"
         " (let ((m (make-fresh-user-module))) (module-use! m (resolve-interface '(guile))) m))))"
         " (lambda args #f)) misses (+ misses 1))))))",
         "*"},
        {"eval (let ((ts (append (map (lambda (i) (thread (lambda () (search-misses 5000)))) '(1 2 3))"
         " (map (lambda (i) (thread (lambda () (use-misses 300)))) '(1 2))))) (let ((misses (apply + (map join-thread"
         " ts)))) (set! done #t) misses))",
         "2 0"},
        // The installation threads did search meanwhile.
        {"eval (> (apply min (map join-thread installation)) 0)", "0 1"},
    });
}

} // namespace
