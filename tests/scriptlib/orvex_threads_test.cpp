// Host threads that live only for one evaluation each, while a script loops on the Scheme thread
// and the collector runs: no host thread ever enters the interpreter, so their ends are harmless.
#include "tests/scriptlib/orvex_host_fixture.h"

namespace {

TEST_F(OrvexHostTest, ShortLivedHostThreadsEvaluateWhileAScriptLoops)
{
    expect_run({
        {"main /none.scm orvex_testhost.bin", "main 0"},
        {"cfsputenc /loop.scm (define counter 0)\\n"
         "(let loop ((l '())) (set! counter (+ counter 1))"
         " (loop (if (> (length l) 50) '() (cons (make-string 100 #\\\\a) l))))\\n",
         "*"},
        {"main /loop.scm orvex_testhost.bin", "main 0"},
        {"waitfor (and (defined? 'counter) (> counter 1000))", "0 1"},
        {"threads 200 2 499500 (begin (gc) (apply + (iota 1000)))", "threads 200 0"},
        {"eval (gc)", "*"},
        {"eval (define seen counter)", "*"},
        {"waitfor (> counter seen)", "0 1"},
        {"threads 200 1 abc (list->string (map (lambda (c) c) (string->list \"abc\")))", "threads 200 0"},
        {"eval (+ 1 2)", "2 3"},
    });
}

// Host calls that wait for the worker, and the worker waiting for the next call, spin briefly and
// then block: the library never yields the CPU in a loop. Each evaluation runs longer than any
// spin, from one host thread and from many.
TEST_F(OrvexHostTest, WaitsBlockInsteadOfYielding)
{
    const std::string slow = "(let loop ((i 0)) (if (< i 200000) (loop (+ i 1)) i))";
    expect_run({
        {"main /none.scm orvex_testhost.bin", "main 0"},
        {"eval " + slow, "2 200000"},
        {"eval " + slow, "2 200000"},
        {"threads 40 2 200000 " + slow, "threads 40 0"},
        {"eval (+ 1 2)", "2 3"},
        {"yields", "yields 0"},
    });
}

} // namespace

// A script's threads look names up while the script goes on defining new ones (the usual
// `(define t (thread ...))`): no lookup of a name already bound ever misses, however many names
// the script adds meanwhile.
TEST_F(OrvexHostTest, ThreadsFindBoundNamesWhileTheScriptDefinesMore)
{
    expect_run({
        {"init", "init"},
        {"eval (define m (current-module))", "*"},
        {"eval (define stop #f)", "*"},
        {"eval (define misses 0)", "*"},
        {"eval (define probes 0)", "*"},
        {"eval (define (probe) (let loop () (unless stop (unless (module-variable m 'probe) "
         "(set! misses (+ misses 1))) (set! probes (+ probes 1)) (loop))))",
         "*"},
        {"eval (define ts (map (lambda (i) (thread probe)) '(1 2 3)))", "*"},
        {"waitfor (> probes 1000)", "0 1"},
        {"eval (let loop ((i 0)) (when (< i 20000) "
         "(eval (list 'define (string->symbol (string-append \"v\" (number->string i))) i) m) "
         "(loop (+ i 1))))",
         "*"},
        {"eval (set! stop #t)", "*"},
        {"eval (begin (for-each join-thread ts) misses)", "2 0"},
        {"eval v19999", "2 19999"},
    });
}

// Definitions made from several script threads at once, well past the scripts' module's first
// room: none is lost.
TEST_F(OrvexHostTest, DefinitionsFromManyThreadsAreNeverLost)
{
    expect_run({
        {"init", "init"},
        {"eval (define m (current-module))", "*"},
        {"eval (define (define-many t count) (let loop ((i 0)) (when (< i count) (eval (list 'define"
         " (string->symbol (string-append \"d\" (number->string t) \"-\" (number->string i))) i) m) (loop (+ i 1)))))",
         "*"},
        // The module close to its first growth, then eight threads started together.
        {"eval (define-many 99 24000)", "*"},
        {"eval (define gate (make-mutex))", "*"},
        {"eval (lock-mutex gate)", "*"},
        {"eval (define ts (map (lambda (t) (thread (lambda () (lock-mutex gate) (unlock-mutex gate)"
         " (define-many t 4000)))) (iota 8)))",
         "*"},
        {"eval (unlock-mutex gate)", "*"},
        {"eval (for-each join-thread ts)", "*"},
        {"eval (let loop ((t 0) (i 0) (missing 0)) (cond ((= t 8) missing) ((= i 4000) (loop (+ t 1) 0 missing))"
         " (else (loop t (+ i 1) (if (module-variable m (string->symbol (string-append \"d\" (number->string t)"
         " \"-\" (number->string i)))) missing (+ missing 1))))))",
         "2 0"},
    });
}

// What ends a script thread without a handler of its own (exit, an error) goes to the debug hook,
// never to the host's standard error as a backtrace; the host goes on.
TEST_F(OrvexHostTest, AThreadEndedByExitOrAnErrorReportsToTheDebugHook)
{
    const std::vector<std::string> cmds = {
        "init",
        "eval (object->string (map join-thread (list (thread (lambda () (exit 3))) (thread (lambda () (car '())))"
        " (thread (lambda () 5)))))",
        "eval (+ 1 2)",
    };
    for (bool debug : {false, true}) {
        env.clear();
        if (debug)
            env.push_back({"ORVEX_DEBUG", "1"});
        Run r = run(cmds);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), 3u) << r.err;
        EXPECT_EQ(r.out[1], "1 (#f #f 5)");
        EXPECT_EQ(r.out[2], "2 3");
        EXPECT_EQ(r.err.find("Throw to key"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("In procedure raise-exception"), std::string::npos) << r.err;
        if (!debug)
            EXPECT_EQ(r.err.find("Orvexlib: script thread ended"), std::string::npos) << r.err;
        if (debug)
            EXPECT_NE(r.err.find("Orvexlib: script thread ended by exit (3)"), std::string::npos) << r.err;
        if (debug)
            EXPECT_NE(r.err.find("Orvexlib: script thread ended: In procedure car"), std::string::npos) << r.err;
    }
}
