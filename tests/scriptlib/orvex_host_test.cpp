// The script host through the test host: containers, the first script, evaluation, application
// switches and start-up failures.
#include "tests/scriptlib/orvex_host_fixture.h"

#include <sstream>

#include <sys/stat.h>

namespace {

const char* kApp = "orvex_testhost.bin";

std::string main_cmd(const std::string& script, const std::string& app = kApp)
{
    return "main " + script + " " + app;
}

TEST_F(OrvexHostTest, FirstCallCreatesTheContainerBesideTheHostAndLaterLoadsTheFirstScriptFromIt)
{
    // No container yet: it is created (100 blocks of 1024 bytes), the missing script fails to
    // load and the call still returns.
    expect_run({
        {main_cmd("/first.scm"), "main 0"},
        {"eval (+ 1 2)", "2 3"},
        {"cfsputenc /first.scm (define first-loaded 42)\\n(define order (list 'script))\\n", "*"},
    });
    struct stat st;
    ASSERT_EQ(::stat(vfs().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 102400);

    // A new process mounts the container and loads its first script before orvex_main returns.
    expect_run({
        {main_cmd("/first.scm"), "main 0"},
        {"eval first-loaded", "2 42"},
        {"cfsgetdec /first.scm", "cfsgetdec (define first-loaded 42)\\n(define order (list 'script))\\n"},
    });
}

TEST_F(OrvexHostTest, TheSchemeThreadRunsAtTheLowestPriority)
{
    // Nice values are per thread: the script reads its own.
    expect_run({
        {main_cmd("/none.scm"), "main 0"},
        {"cfsputenc /prio.scm (define scheme-nice (getpriority PRIO_PROCESS 0))\\n", "*"},
        {main_cmd("/prio.scm"), "main 0"},
        {"waitfor (defined? 'scheme-nice)", "0 1"},
        {"eval scheme-nice", "2 19"},
    });
}

TEST_F(OrvexHostTest, EvalTable)
{
    expect_run({
        {"init", "init"},
        {"eval (+ 1 2)", "2 3"},
        {"eval \"abc\"", "1 abc"},
        // Strings come back in UTF-8.
        {"eval (string #\\a (integer->char 233) #\\newline)", "1 a\\xc3\\xa9\\n"},
        {"eval #f", "0 0"},
        {"eval #t", "0 1"},
        {"eval '(1 2)", "0 1"},
        {"eval 2.5", "0 1"},
        {"eval (- 5 10)", "2 -5"},
        {"eval (expt 2 40)", "2 1099511627776"},
        {"eval (expt 2 100)", "0 1"},
        {"eval (car 1)", "0 0"},
        {"eval (error \"boom\")", "0 0"},
        {"eval no-such-variable", "0 0"},
        {"eval (+ 1", "0 0"},
        {"eval ", "0 0"},
        {"eval (+ 1 2) (car 1)", "2 3"}, // one expression is read
        {"eval (exit 3)", "0 0"},        // a script cannot end the host
        {"eval (define x 5)", "*"},
        {"eval (* x x)", "2 25"},
    });
}

TEST_F(OrvexHostTest, MountWithPathAndCreateResults)
{
    std::ofstream(dir + "/bad_bin.vfs") << std::string(4096, 'x');
    expect_run({
        {"mountpath noext", "mountpath 1"},
        {"mountpath /" + std::string(1100, 'a') + ".bin", "mountpath 1"},
        {"create /" + std::string(1100, 'a') + ".bin", "create 1"},
        {"mountpath abc", "mountpath 1"},
        {"mountpath " + dir + "/missing.bin", "mountpath 3"},
        {"mountpath " + dir + "/bad.bin", "mountpath 2"},
        {"create " + dir + "/noext", "create 1"},
        {"create " + dir + "/made.bin", "create 0"},
        {"create " + dir + "/made.bin", "create 2"},
        {"cfsputenc /hello hello", "cfsputenc 5"},
        {"mountpath " + dir + "/made.bin", "mountpath 0"},
        {"cfsgetdec /hello", "cfsgetdec hello"},
    });
}

TEST_F(OrvexHostTest, ApplicationSwitchUnmountsOneContainerAndMountsTheNext)
{
    std::ofstream(dir + "/other.bin") << "other application";
    expect_run({
        {"create " + dir + "/other.bin", "create 0"},
        {"cfsputenc /b.scm (define where 'b)", "*"},
    });
    expect_run({
        {main_cmd("/none.scm"), "main 0"},
        {"cfsputenc /a.scm (define where 'a)", "*"},
        // Same application: the script is only queued.
        {main_cmd("/a.scm"), "main 0"},
        {"waitfor (and (defined? 'where) (eq? where 'a))", "0 1"},
        // A new application: its container replaces the first one.
        {main_cmd("/b.scm", "other.bin"), "main 0"},
        {"waitfor (eq? where 'b)", "0 1"},
        {"cfsgetdec /a.scm", "cfsgetdec open-failed"},
        {"cfsgetdec /b.scm", "cfsgetdec (define where 'b)"},
        // A script switches back by name.
        {"eval (mount-cfs \"orvex_testhost.bin\")", "0 1"},
        {"cfsgetdec /a.scm", "cfsgetdec (define where 'a)"},
        {"cfsgetdec /b.scm", "cfsgetdec open-failed"},
    });
}

TEST_F(OrvexHostTest, SwitchToANewApplicationIsDoneWhenOrvexMainReturns)
{
    std::ofstream(dir + "/other.bin") << "other application";
    expect_run({
        {"create " + dir + "/other.bin", "create 0"},
        {"cfsputenc /b.scm (define where 'b)", "*"},
    });
    expect_run({
        {main_cmd("/none.scm"), "main 0"},
        {"cfsputenc /slow.scm (sleep 1)\\n(define slow 'a)\\n", "*"},
        // Queued for the first application while the Scheme thread is idle: it is still
        // loading when the switch below is asked for.
        {main_cmd("/slow.scm"), "main 0"},
        {main_cmd("/b.scm", "other.bin"), "main 0"},
        // The host sees the new container at once, and the script queued before the switch
        // came from the old one.
        {"cfsgetdec /b.scm", "cfsgetdec (define where 'b)"},
        {"cfsgetdec /slow.scm", "cfsgetdec open-failed"},
        {"eval (eq? slow 'a)", "0 1"},
        {"waitfor (eq? where 'b)", "0 1"},
    });
}

TEST_F(OrvexHostTest, ScriptErrorsAreReportedAndTheHostGoesOn)
{
    expect_run({
        {main_cmd("/none.scm"), "main 0"},
        {"cfsputenc /err.scm (define before 1)\\n(car 1)\\n(define after 2)\\n", "*"},
        {"cfsputenc /ok.scm (define ok 3)\\n", "*"},
        {main_cmd("/err.scm"), "main 0"},
        {main_cmd("/ok.scm"), "main 0"},
        {"waitfor (and (defined? 'ok) ok)", "2 3"},
        {"eval before", "2 1"},
        {"eval (defined? 'after)", "0 0"},
        {"eval (load \"/err.scm\")", "0 0"},
        {"load /ok.scm", "load 0"},
        {"load /missing.scm", "load 0"},
        {"eval (+ ok 1)", "2 4"},
    });
}

TEST_F(OrvexHostTest, ThreadsOfTheFirstScriptStartAfterItHasLoaded)
{
    expect_run({
        {main_cmd("/none.scm"), "main 0"},
        {"cfsputenc /first.scm (define order '())\\n"
         "(define t (thread (lambda () (set! order (cons 'thread order)))))\\n"
         "(let loop ((i 0)) (if (< i 200000) (loop (+ i 1))))\\n"
         "(set! order (cons 'loaded order))\\n",
         "*"},
    });
    expect_run({
        {main_cmd("/first.scm"), "main 0"},
        {"waitfor (= (length order) 2)", "0 1"},
        {"eval (equal? order '(thread loaded))", "0 1"},
        // Later threads do not wait.
        {"eval (join-thread (thread (lambda () 7)))", "2 7"},
    });
}

TEST_F(OrvexHostTest, InitSchemeHostsThreadsNeverWait)
{
    expect_run({
        {"init", "init"},
        {"eval (join-thread (thread (lambda () 7)))", "2 7"},
        {"eval (join-thread (make-thread + 1 2))", "2 3"},
    });
}

TEST_F(OrvexHostTest, OverlongRequestsAreRefused)
{
    expect_run({
        {main_cmd("/" + std::string(1100, 's') + ".scm"), "main 0"},
        {main_cmd("/x.scm", std::string(300, 'n') + ".bin"), "main 0"},
        {"exists " + vfs(), "exists 0"},
        {"eval (+ 1 2)", "2 3"},
        {main_cmd("/x.scm"), "main 0"},
        {"exists " + vfs(), "exists 1"},
    });
}

// The lines of a host's standard error that the library wrote.
std::vector<std::string> library_lines(const std::string& err)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Orvexlib: ", 0) == 0)
            lines.push_back(line);
    return lines;
}

TEST_F(OrvexHostTest, ApplicationNotFoundEndsTheProcessWith3)
{
    Run r = run({main_cmd("/x.scm", "no_such_app.bin"), "eval 1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(library_lines(r.err),
              std::vector<std::string>{"Orvexlib: application \"no_such_app.bin\" not found; exiting with code 3"});
}

TEST_F(OrvexHostTest, ContainerNeitherMountedNorCreatedEndsTheProcessWith1)
{
    std::ofstream(vfs()) << std::string(2048, 'x'); // damaged, and in the way of a new one
    Run r = run({main_cmd("/x.scm"), "eval 1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(library_lines(r.err),
              std::vector<std::string>{"Orvexlib: the container of \"" + host() +
                                       "\" can be neither mounted nor created (File exists); exiting with code 1"});
    EXPECT_EQ(std::filesystem::file_size(vfs()), 2048u); // someone else's file is left alone
}

TEST_F(OrvexHostTest, ContainerCreationThatFailsAtStartUpLeavesNothingInTheWayOfTheNextStart)
{
    file_size_limit = 50000; // the 102400-byte container cannot be written, as on a full disk
    Run r = run({main_cmd("/x.scm"), "eval 1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(library_lines(r.err),
              std::vector<std::string>{"Orvexlib: the container of \"" + host() +
                                       "\" can be neither mounted nor created (File too large); exiting with code 1"});
    EXPECT_FALSE(std::filesystem::exists(vfs()));
    file_size_limit = 0;
    expect_run({
        {main_cmd("/x.scm"), "main 0"},
        {"exists " + vfs(), "exists 1"},
        {"eval (+ 1 2)", "2 3"},
    });
}

TEST_F(OrvexHostTest, RunawayRecursionEndsAsASchemeErrorAndTheHostGoesOn)
{
    // Three million nested calls need far more stack than the scripts' limit; a thousand do not.
    expect_run({
        {main_cmd("/none.scm"), "main 0"},
        {"cfsputenc /deep.scm (define (deep n) (if (= n 0) 0 (+ 1 (deep (- n 1)))))\\n"
         "(define r (deep 3000000))\\n(define after 1)\\n",
         "*"},
        {"cfsputenc /ok.scm (define ok 3)\\n", "*"},
        {main_cmd("/deep.scm"), "main 0"}, // on the Scheme thread
        {main_cmd("/ok.scm"), "main 0"},
        {"waitfor (and (defined? 'ok) ok)", "2 3"},
        {"eval (equal? (list (defined? 'deep) (defined? 'r) (defined? 'after)) '(#t #f #f))", "0 1"},
        // An evaluation for the host, and a script's own thread.
        {"eval (deep 3000000)", "0 0"},
        {"eval (catch 'stack-overflow (lambda () (deep 3000000)) (lambda (k s msg . _) msg))",
         "1 script stack limit exceeded"},
        {"eval (eq? 'overflow (join-thread (thread (lambda () (catch 'stack-overflow (lambda () (deep 3000000)) (lambda _ 'overflow))))))",
         "0 1"},
        {"eval (deep 1000)", "2 1000"},
        {"eval (+ ok 1)", "2 4"},
    });
}

TEST_F(OrvexHostTest, PrintingADeeplyNestedListEndsAsASchemeErrorAndTheHostGoesOn)
{
    // A list nested 30,000 deep needs more C stack to print than a thread of the library has;
    // one nested three deep prints. Each printer runs on the host's thread (an evaluation) and
    // on a script thread; uncaught errors carrying the list are described on stderr (debug on).
    const std::string printers[] = {
        "(display (nest 30000) (open-output-string))",
        "(write (nest 30000) (open-output-string))",
        "(object->string (nest 30000))",
        "(simple-format #f \"~a\" (nest 30000))",
        "(with-output-to-string (lambda () (write (vector (nest 30000)))))",
    };
    std::vector<std::pair<std::string, std::string>> steps = {
        {main_cmd("/none.scm"), "main 0"},
        {"cfsputenc /nest.scm (define (nest n) (let loop ((i 0) (x '()))"
         " (if (= i n) x (loop (+ i 1) (list x)))))\\n(define before 1)\\n"
         "(error \"deep\" (nest 30000))\\n(define after 2)\\n",
         "*"},
        {"cfsputenc /mark.scm (define marked 1)\\n", "*"},
        {main_cmd("/nest.scm"), "main 0"}, // the uncaught error on the Scheme thread
        // Requests run in order (on a thread of the lowest priority): once the next one has run,
        // the load of /nest.scm has ended.
        {main_cmd("/mark.scm"), "main 0"},
        {"waitfor (defined? 'marked)", "0 1"},
        {"eval (if (defined? 'after) 0 before)", "2 1"},
    };
    for (const auto& p : printers) {
        std::string guarded = "(catch 'stack-overflow (lambda () " + p + " \"printed\") (lambda _ \"overflow\"))";
        steps.push_back({"eval " + guarded, "1 overflow"});
        steps.push_back({"eval (join-thread (thread (lambda () " + guarded + ")))", "1 overflow"});
    }
    steps.push_back({"eval (error \"deep\" (nest 30000))", "0 0"});
    steps.push_back({"eval (begin (join-thread (thread (lambda () (error \"deep\" (nest 30000))))) 7)", "2 7"});
    steps.push_back({"eval (object->string (nest 3))", "1 (((())))"});
    steps.push_back({"eval (+ before 1)", "2 2"});
    ::setenv("ORVEX_DEBUG", "1", 1);
    expect_run(steps);
    ::unsetenv("ORVEX_DEBUG");
}

TEST_F(OrvexHostTest, ApplicationIsFoundInTheCurrentFolderToo)
{
    // The host runs from its own folder, but the application named is a file in the current one.
    std::string work = dir + "/work";
    std::filesystem::create_directories(work);
    std::ofstream(work + "/tool.exe") << "tool";
    expect_run({
        {main_cmd("/none.scm", "tool.exe"), "main 0"},
        {"exists " + work + "/tool_exe.vfs", "exists 1"},
    }, work);
}

} // namespace
