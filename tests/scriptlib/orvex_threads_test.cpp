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

} // namespace
