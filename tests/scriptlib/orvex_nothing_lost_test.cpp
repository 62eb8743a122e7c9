// What scripts write to container files reaches the container on every path: text without a
// final line feed survives an unmount from a script or from the host and an application switch,
// and a script loaded from the container runs every file path of the bridge. The containers are
// then read by the independent checker.
#include "tests/scriptlib/cfsck.h"
#include "tests/scriptlib/orvex_host_fixture.h"

namespace {

class OrvexNothingLostTest : public OrvexHostTest {
protected:
    static ::testing::AssertionResult clean_exit(const Run& r);
};

::testing::AssertionResult OrvexNothingLostTest::clean_exit(const Run& r)
{
    if (r.status != 0)
        return ::testing::AssertionFailure() << "exit " << r.status << "\n" << r.err;
    for (const char* bad : {"Backtrace", "ERROR", "In procedure"})
        if (r.err.find(bad) != std::string::npos)
            return ::testing::AssertionFailure() << "the host printed an error:\n" << r.err;
    return ::testing::AssertionSuccess();
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& l : v)
        s += l + "\n";
    return s;
}

TEST_F(OrvexNothingLostTest, TextWithoutALineFeedSurvivesEveryUnmount)
{
    std::string app = dir + "/app.bin", vfs = dir + "/app_bin.vfs";
    Run r = run({
        "init",
        "create " + app,
        // Unmounted and mounted again by the script.
        "eval (define p (open-output-file \"/by-script\"))",
        "eval (begin (display \"abc\" p) #t)",
        "eval (umount-cfs)",
        "eval (mount-cfs \"app.bin\")",
        "cfsgetdec /by-script",
        // Unmounted by the host itself.
        "eval (define q (open-output-file \"/by-host\"))",
        "eval (begin (write 'sym q) (write-char #\\! q) #t)",
        "umount " + vfs,
        "mountpath " + app,
        "cfsgetdec /by-host",
        // The detached ports close quietly, twice.
        "eval (begin (close-port p) (close-port p) (close-port q) #t)",
        "eval (umount-cfs)",
    });
    ASSERT_TRUE(clean_exit(r));
    ASSERT_EQ(r.out.size(), 14u) << joined(r.out) << r.err;
    EXPECT_EQ(r.out[4], "0 1");
    EXPECT_EQ(r.out[5], "0 1");
    EXPECT_EQ(r.out[6], "cfsgetdec abc");
    EXPECT_EQ(r.out[9], "umount 0");
    EXPECT_EQ(r.out[11], "cfsgetdec sym!");
    EXPECT_EQ(r.out[12], "0 1");
    EXPECT_EQ(cfsck(vfs), std::vector<std::string>{});
}

TEST_F(OrvexNothingLostTest, TextWithoutALineFeedSurvivesAnApplicationSwitch)
{
    std::ofstream(dir + "/other.bin") << "other application";
    Run r = run({
        "main /none.scm orvex_testhost.bin",
        "eval (define p (open-output-file \"/left-open\"))",
        "eval (begin (display \"no line feed\" p) #t)",
        "main /none.scm other.bin", // unmounts the first container
        "mountpath " + host(),
        "cfsgetdec /left-open",
        "eval (begin (close-port p) 1)",
        "umount " + vfs(),
    });
    ASSERT_TRUE(clean_exit(r));
    ASSERT_EQ(r.out.size(), 8u) << joined(r.out) << r.err;
    EXPECT_EQ(r.out[4], "mountpath 0");
    EXPECT_EQ(r.out[5], "cfsgetdec no line feed");
    EXPECT_EQ(r.out[6], "2 1");
    EXPECT_EQ(r.out[7], "umount 0");
    EXPECT_EQ(cfsck(vfs()), std::vector<std::string>{});
}

TEST_F(OrvexNothingLostTest, TextWithoutALineFeedReachesTheContainerWhenTheHostEnds)
{
    std::string app = dir + "/app.bin", vfs = dir + "/app_bin.vfs";
    Run r = run({
        "init",
        "create " + app,
        "eval (define p (open-output-file \"/at-exit\"))",
        "eval (begin (display \"written before the end\" p) #t)",
    });
    ASSERT_TRUE(clean_exit(r));
    EXPECT_EQ(cfsck(vfs), std::vector<std::string>{});
    expect_run({
        {"init", "init"},
        {"mountpath " + app, "mountpath 0"},
        {"cfsgetdec /at-exit", "cfsgetdec written before the end"},
    });
}

// A script stored in the container (through the codec, as the ports write it) that runs the
// bridge's file paths: output in each mode, input with read, peek-char and read-line, a script it
// writes and then loads, closing ports twice, and its own unmount with a port still open.
const char* kBridgeScript =
    "(define out (open-output-file \"/a.txt\"))\\n"
    "(display \"one\" out)\\n"
    "(close-port out)\\n"
    "(close-port out)\\n"
    "(call-with-output-file \"/a.txt\" (lambda (p) (display \"+two\" p)) 'append)\\n"
    "(define r-append (call-with-input-file \"/a.txt\" read-line))\\n"
    "(call-with-output-file \"/b.txt\" (lambda (p) (display \"xyz\" p)) 'truncate 'binary)\\n"
    "(define ip (open-input-file \"/b.txt\"))\\n"
    "(define r-peek (let* ((a (peek-char ip)) (b (read-char ip)) (c (peek-char ip))) (string a b c)))\\n"
    "(close-port ip)\\n"
    "(close-port ip)\\n"
    "(call-with-output-file \"/gen.scm\" (lambda (p) (write '(define generated (+ 40 2)) p)))\\n"
    "(load \"/gen.scm\")\\n"
    "(with-output-to-file \"/c.txt\" (lambda () (write '(1 \"two\" #\\\\3))))\\n"
    "(define r-read (with-input-from-file \"/c.txt\" read))\\n"
    "(define mid (open-output-file \"/d.txt\"))\\n"
    "(display \"line\\\\nhalf\" mid)\\n"
    "(define r-mid (call-with-input-file \"/d.txt\" read-line))\\n"
    "(close-port mid)\\n"
    "(define r-after-close (call-with-input-file \"/d.txt\" read-string))\\n"
    "(define r-fs (list (make-directory \"/dir\") (make-directory \"/dir\") (rename-file \"/b.txt\" \"/dir/b2.txt\")"
    " (delete-file \"/c.txt\") (delete-file \"/c.txt\") (make-directory \"/gone\") (delete-directory \"/gone\")))\\n"
    "(define held (open-output-file \"/held.txt\"))\\n"
    "(display \"tail\" held)\\n"
    "(define r-done #t)\\n"
    "(umount-cfs)\\n";

TEST_F(OrvexNothingLostTest, AScriptFromTheContainerRunsEveryFilePathOfTheBridge)
{
    std::string app = dir + "/app.bin", vfs = dir + "/app_bin.vfs";
    expect_run({
        {"init", "init"},
        {"create " + app, "create 0"},
        {std::string("cfsputenc /all.scm ") + kBridgeScript, "*"},
        {"eval (load \"/all.scm\")", "*"},
        {"eval r-done", "0 1"},
        {"eval r-append", "1 one+two"},
        {"eval r-peek", "1 xxy"},
        {"eval generated", "2 42"},
        {"eval (equal? r-read '(1 \"two\" #\\3))", "0 1"},
        // A line feed flushes; the rest is in the file once its port closes.
        {"eval r-mid", "1 line"},
        {"eval r-after-close", "1 line\\nhalf"},
        {"eval (equal? r-fs '(#t #f #t #t #f #t #t))", "0 1"},
        // The script's last form unmounted the container, its port to /held.txt still open.
        {"eval (umount-cfs)", "0 0"},
        {"eval (mount-cfs \"app.bin\")", "0 1"},
        {"eval (call-with-input-file \"/dir/b2.txt\" read-line)", "1 xyz"},
        {"eval (eq? 'gone (catch 'system-error (lambda () (open-input-file \"/c.txt\")) (lambda (k . a) 'gone)))",
         "0 1"},
        {"eval (call-with-input-file \"/held.txt\" read-line)", "1 tail"},
        {"eval (begin (close-port held) (close-port held) 1)", "2 1"},
        {"cfsgetdec /gen.scm", "cfsgetdec (define generated (+ 40 2))"},
        {"umount " + vfs, "umount 0"},
    });
    EXPECT_EQ(cfsck(vfs), std::vector<std::string>{});
}

} // namespace
