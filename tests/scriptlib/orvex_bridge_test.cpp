// The file bridge through the test host: container and native opens with their modes, container
// ports through the codec, the load handler, the file-system primitives and the switch to the
// host's files after "umount-cfs".
#include "tests/scriptlib/orvex_host_fixture.h"

namespace {

// Evaluates a thunk and answers the text of its error (or its value when there is none).
const char* kErrText =
    "eval (define (err-text thunk) (catch #t thunk (lambda (k . a) (if (and (pair? a) (string? (cadr a))) "
    "(apply format #f (cadr a) (caddr a)) (symbol->string k)))))";

// The steps share one session and one file, so each expected text depends on the writes before it:
// "abc" becomes "abcde" by append, then "xy" by truncate, then "zz" although 'error was given.
// Each write is read back through a newly opened port, so the text has passed through the
// container and not just a port buffer.
TEST_F(OrvexHostTest, ContainerOpenModes)
{
    // An eval answer starts with a number for the kind of value, as the steps show: 0 for a
    // boolean, 1 for a string, 2 for an integer. Modes from different groups combine, as 'truncate
    // 'binary does, while two from one group conflict. The path is argument 1, so a bad mode is
    // reported at position 2. The last two steps use all 256 byte values, among them both line-end
    // characters and the values above 127, so any translation on the way out or in makes equal?
    // fail.
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kErrText, "*"},
        {"eval (call-with-output-file \"/m\" (lambda (p) (display \"abc\" p)))", "*"},
        {"eval (call-with-output-file \"/m\" (lambda (p) (display \"de\" p)) 'append)", "*"},
        {"eval (call-with-input-file \"/m\" read-line)", "1 abcde"},
        {"eval (call-with-output-file \"/m\" (lambda (p) (display \"xy\" p)) 'truncate 'binary)", "*"},
        {"eval (call-with-input-file \"/m\" read-line)", "1 xy"},
        // In the container 'error does not refuse an existing file.
        {"eval (call-with-output-file \"/m\" (lambda (p) (display \"zz\" p)) 'error)", "*"},
        {"eval (call-with-input-file \"/m\" read-line 'text)", "1 zz"},
        {"eval (err-text (lambda () (open-output-file \"/m\" 'append 'truncate)))",
         "1 open-output-file: conflicting or redundant file modes given"},
        {"eval (err-text (lambda () (open-output-file \"/m\" 'text 'binary)))",
         "1 open-output-file: conflicting or redundant file modes given"},
        {"eval (err-text (lambda () (call-with-output-file \"/m\" display 'bogus)))",
         "1 call-with-output-file: bad mode 'bogus"},
        {"eval (err-text (lambda () (open-output-file \"/m\" \"append\")))",
         "1 Wrong type argument in position 2 (expecting symbol): \"append\""},
        {"eval (err-text (lambda () (open-input-file \"/m\" 5)))",
         "1 Wrong type argument in position 2 (expecting symbol): 5"},
        {"eval (err-text (lambda () (open-input-file \"/nope\")))",
         "1 open-input-file: cannot open file \"/nope\" as a file(2)"}, // ENOENT
        {"eval (err-text (lambda () (with-input-from-file 7 read)))",
         "1 Wrong type argument in position 1 (expecting string): 7"},
        {"eval (with-output-to-file \"/w\" (lambda () (display \"hi\") (newline) 4))", "2 4"},
        {"eval (with-input-from-file \"/w\" read-line)", "1 hi"},
        // Bytes 0-255 pass unchanged.
        {"eval (call-with-output-file \"/bytes\" (lambda (p) (display (list->string (map integer->char (iota 256))) p)))", "*"},
        {"eval (equal? (call-with-input-file \"/bytes\" (lambda (p) (read-string p))) (list->string (map integer->char (iota 256))))", "0 1"},
    });
}

// errno-of picks the number out of Guile's system-error arguments. After the key these are the
// procedure name, the message, its format arguments and a list holding the errno, so the number is
// the car of element 3 and the text comes from formatting elements 1 and 2. Other kinds of error
// are not caught, so a wrong key cannot pass for a right number.
TEST_F(OrvexHostTest, FullContainerAndFullHandleTableReachScriptsAsTheirCErrors)
{
    // The error number a script sees: ENOSPC (28) when the container's blocks run out, EMFILE (24)
    // when its 20 file handles are all open; each with its own text.
    const char* errno_of = "eval (define (errno-of thunk) (catch 'system-error thunk"
                           " (lambda (k . a) (list (car (list-ref a 3)) (apply format #f (cadr a) (caddr a))))))";
    // Closing /big runs under errno-of so that an error from the close does not end the step;
    // deleting the file then gives its room back before the handle part starts. The opening loop
    // has no exit of its own: the failing open ends it, and set! keeps the ports opened so far.
    // /h0 was created by that loop, so the 24 on reading it comes from the full table and not from
    // a missing file. Once the ports are closed the same /one-more opens, which shows that the
    // handles came back.
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {errno_of, "*"},
        {"eval (define big (open-output-file \"/big\"))", "*"},
        {"eval (object->string (errno-of (lambda () (display (make-string 200000 #\\a) big))))",
         "1 (28 \"container file port: no space left in the container\")"},
        {"eval (begin (errno-of (lambda () (close-port big))) 1)", "2 1"},
        {"eval (delete-file \"/big\")", "0 1"},
        // Files opened until the table is full (the library may hold a handle of its own).
        {"eval (define ports '())", "*"},
        {"eval (errno-of (lambda () (let loop ((i 0)) (set! ports (cons (open-output-file"
         " (string-append \"/h\" (number->string i))) ports)) (loop (+ i 1)))))",
         "*"},
        {"eval (<= 1 (length ports) 20)", "0 1"},
        {"eval (object->string (errno-of (lambda () (open-output-file \"/one-more\"))))",
         "1 (24 \"open-output-file: cannot open output file \\\\\"/one-more\\\\\" (24)\")"},
        {"eval (object->string (errno-of (lambda () (open-input-file \"/h0\"))))",
         "1 (24 \"open-input-file: cannot open file \\\\\"/h0\\\\\" as a file(24)\")"},
        {"eval (begin (for-each close-port ports) 5)", "2 5"},
        {"eval (begin (call-with-output-file \"/one-more\" (lambda (p) (display 1 p))) 6)", "2 6"},
    });
}

// The order of steps carries the test. "before" is forced out while the first mount is alive, so
// /old has known contents, and /new is opened by the host only after the remount.
TEST_F(OrvexHostTest, PortLeftOpenOverARemountNeverReachesTheFileThatReusesItsHandle)
{
    // The host unmounts and remounts the container itself; the port's handle slot then belongs to
    // a file the host opened.
    std::string app = dir + "/app.bin";
    // The stale write would answer #t if it ran to its end, so "0 0" means it was cut short by an
    // error. Closing the old port still succeeds, and the host writes its 4 bytes only after that,
    // so a close that hit the host's handle would show up there. The two reads at the end check
    // both files: /new holds just "mine", and /old still holds "before".
    expect_run({
        {"init", "init"},
        {"create " + app, "create 0"},
        {"eval (define p (open-output-file \"/old\"))", "*"},
        {"eval (begin (display \"before\" p) (force-output p) #t)", "0 1"},
        {"umount " + dir + "/app_bin.vfs", "umount 0"},
        {"mountpath " + app, "mountpath 0"},
        {"cfshold /new", "cfshold"},
        {"eval (begin (display \"stale\" p) (force-output p) #t)", "0 0"},
        {"eval (begin (close-port p) #t)", "0 1"},
        {"cfsheldput mine", "cfsheldput 4"},
        {"cfsheldclose", "cfsheldclose 0"},
        {"cfsgetdec /new", "cfsgetdec mine"},
        {"cfsgetdec /old", "cfsgetdec before"},
    });
}

TEST_F(OrvexHostTest, ScriptsWrittenThroughPortsLoadAndRawBytesDoNot)
{
    // The checks below pick answers by position, counting from 0 for "init", so a step added in
    // the middle shifts them. run is used here because one answer is tested for being different
    // and not for a fixed text.
    Run r = run({
        "init",
        "create " + dir + "/app.bin",
        "eval (call-with-output-file \"/s.scm\" (lambda (p) (write '(define from-port 7) p) (newline p)))",
        "eval (load \"/s.scm\")",
        "eval from-port",
        "cfsgetdec /s.scm",
        "cfsget /s.scm",
        "cfsput /raw.scm (define raw-loaded 1)\\n",
        "eval (load \"/raw.scm\")",
        "eval (defined? 'raw-loaded)",
    });
    // Both assertions stop the test before the indexed reads, which need all ten answers to be
    // there.
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 10u) << r.err;
    EXPECT_EQ(r.out[4], "2 7");
    EXPECT_EQ(r.out[5], "cfsgetdec (define from-port 7)\\n");
    EXPECT_NE(r.out[6], "cfsget (define from-port 7)\\n"); // stored through the codec
    // cfsput stored the text without the codec, so load did not find the definition in it and the
    // name stays undefined. The ports and cfsputenc are the ways in this suite to store text that
    // load can read.
    EXPECT_EQ(r.out[9], "0 0");
}

// A first line that starts with #! is skipped, and a backslash at its end carries the header on to
// the next line. The continued lines hold stray parentheses, so reading them as code would fail
// before the definition is reached.
TEST_F(OrvexHostTest, LoadHandlerSkipsTheHeaderLinesAndReportsMissingFiles)
{
    // Six backslashes and an n in the source reach the host as three and an n, which stand for a
    // backslash and a line end. The second file does the same with a carriage return before the
    // line feed. /hash.scm starts with # but not with #!, and load answers with the value of its
    // last form. The message for a missing file ends in a space and carries no error number,
    // unlike the one for host files in the next test.
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kErrText, "*"},
        {"cfsputenc /sh.scm #!/usr/bin/orvex -x \\\\\\ncontinued )( line\\n(define after-header 9)\\n", "*"},
        {"eval (load \"/sh.scm\")", "*"},
        {"eval after-header", "2 9"},
        {"cfsputenc /crlf.scm #!/usr/bin/orvex \\\\\\r\\nstill header )\\r\\n(define crlf-ok 3)\\r\\n", "*"},
        {"eval (load \"/crlf.scm\")", "*"},
        {"eval crlf-ok", "2 3"},
        {"cfsputenc /hash.scm #t\\n(define hash-ok 2)\\nhash-ok\\n", "*"},
        {"eval (load \"/hash.scm\")", "2 2"}, // the last value
        {"eval (err-text (lambda () (load \"/nope.scm\")))",
         "1 VFS load: could not open file for input: \"/nope.scm\" "},
        {"eval (err-text (lambda () (load 'x)))", "1 Wrong type argument in position 1 (expecting string): x"},
    });
}

// Most calls in the first half come in pairs: the first answers #t and the repeat #f, because the
// directory or file is then already there or already gone. Failure is an answer here and not an
// error; only an argument of the wrong type raises one.
TEST_F(OrvexHostTest, FileSystemPrimitivesInTheContainerThenNativelyAfterUmount)
{
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the host starts.
    std::ofstream(dir + "/native.txt") << "old";
    std::string d = dir;
    // native.txt exists on the host but cannot be deleted while the container is mounted; after
    // umount-cfs the delete succeeds, which shows where the calls go. An open without a mode also
    // changes: on the host it refuses an existing file with 17 (EEXIST), so the later writes name
    // 'truncate, 'append or 'replace. /keep lives only in the container, so it is missing with 2
    // (ENOENT) until the mount brings it back with its text.
    expect_run({
        {"init", "init"},
        {"create " + d + "/app.bin", "create 0"},
        {kErrText, "*"},
        {"eval (make-directory \"/d\")", "0 1"},
        {"eval (make-directory \"/d\")", "0 0"},
        {"eval (delete-directory \"/d\")", "0 1"},
        {"eval (delete-directory \"/d\")", "0 0"},
        {"eval (call-with-output-file \"/w\" (lambda (p) (display \"hi\" p)))", "*"},
        {"eval (rename-file \"/w\" \"/w2\")", "0 1"},
        {"eval (call-with-input-file \"/w2\" read-line)", "1 hi"},
        {"eval (delete-file \"/w2\")", "0 1"},
        {"eval (delete-file \"/w2\")", "0 0"},
        {"eval (delete-file \"native.txt\")", "0 0"}, // not in the container
        {"eval (err-text (lambda () (delete-file 3)))", "1 Wrong type argument in position 1 (expecting string): 3"},
        {"eval (call-with-output-file \"/keep\" (lambda (p) (display \"kept\" p)))", "*"},
        // The host's files from here on.
        {"eval (umount-cfs)", "0 1"},
        {"eval (umount-cfs)", "0 0"},
        {"eval (delete-file \"" + d + "/native.txt\")", "0 1"},
        {"exists " + d + "/native.txt", "exists 0"},
        {"eval (call-with-output-file \"" + d + "/n.scm\" (lambda (p) (write '(define native-loaded 11) p)))", "*"},
        {"cat " + d + "/n.scm", "cat (define native-loaded 11)"},
        {"eval (load \"" + d + "/n.scm\")", "*"},
        {"eval native-loaded", "2 11"},
        {"eval (err-text (lambda () (open-output-file \"" + d + "/n.scm\")))",
         "1 open-output-file: cannot open output file \"" + d + "/n.scm\" (17)"},
        {"eval (call-with-output-file \"" + d + "/n.scm\" (lambda (p) (display \"x\" p)) 'truncate)", "*"},
        {"eval (call-with-output-file \"" + d + "/n.scm\" (lambda (p) (display \"y\" p)) 'append)", "*"},
        {"eval (call-with-input-file \"" + d + "/n.scm\" read-line)", "1 xy"},
        {"eval (call-with-output-file \"" + d + "/n.scm\" (lambda (p) (display \"new\" p)) 'replace)", "*"},
        {"cat " + d + "/n.scm", "cat new"},
        {"eval (rename-file \"" + d + "/n.scm\" \"" + d + "/m.scm\")", "0 1"},
        {"eval (make-directory \"" + d + "/nd\")", "0 1"},
        {"exists " + d + "/nd", "exists 1"},
        {"eval (delete-directory \"" + d + "/nd\")", "0 1"},
        {"eval (err-text (lambda () (load \"" + d + "/none.scm\")))",
         "1 load: could not open file for input: \"" + d + "/none.scm\" (2)"},
        {"eval (err-text (lambda () (open-input-file \"/keep\")))",
         "1 open-input-file: cannot open input file \"/keep\" (2)"},
        // Back into the container.
        {"eval (mount-cfs \"app.bin\")", "0 1"},
        {"eval (call-with-input-file \"/keep\" read-line)", "1 kept"},
    });
}

// Guile's own file procedures, reached from any module, work in the container as the scripts'
// own do: an SRFI-64 suite's log, (@ (guile) ...) and open-file; after "umount-cfs" the host's.
TEST_F(OrvexHostTest, TheInterpretersOwnFileOperationsFromAnyModuleWorkInTheContainer)
{
    const std::string d = dir;
    // The exists steps look at the host's directory: 0 there, together with a good read through
    // the container, proves that the file did not land on the host. /o is built up as "of" and
    // then "+", so mode a has to keep the old bytes. Guile's own delete-file raises an error for a
    // missing file, where the scripts' version answers #f. After umount-cfs the same calls and a
    // second suite log must show up on the host, hence the change to "exists 1".
    expect_run({
        {"init", "init"},
        {"create " + d + "/app.bin", "create 0"},
        {kErrText, "*"},
        {"eval (begin (use-modules (srfi srfi-64)) 1)", "2 1"},
        {"eval (begin (test-begin \"suite\") (test-equal 2 (+ 1 1)) (test-end \"suite\") 1)", "2 1"},
        {"eval (call-with-input-file \"suite.log\" read-line)", "1 %%%% Starting test suite"},
        {"exists " + d + "/suite.log", "exists 0"},
        {"eval ((@ (guile) call-with-output-file) \"/g\" (lambda (p) (display \"guile\" p)))", "*"},
        {"eval (call-with-input-file \"/g\" read-line)", "1 guile"},
        {"eval ((@ (guile) with-output-to-file) \"/w\" (lambda () (display \"to\")))", "*"},
        {"eval ((@ (guile) call-with-input-file) \"/w\" read-line)", "1 to"},
        {"eval (let ((p (open-file \"/o\" \"w\"))) (display \"of\" p) (close-port p) 1)", "2 1"},
        {"eval (let ((p (open-file \"/o\" \"a\"))) (display \"+\" p) (close-port p) 1)", "2 1"},
        {"eval (let ((p (open-file \"/o\" \"rb\"))) (read-line p))", "1 of+"},
        {"eval (err-text (lambda () (open-file \"/o\" \"a+\")))",
         "1 open-file: \"/o\" with mode \"a+\": a container file opens for reading and writing only with r+ or w+"},
        {"eval (err-text (lambda () (open-file \"/none\" \"r\")))", "1 open-file: cannot open file \"/none\" (2)"},
        {"eval (begin ((@ (guile) mkdir) \"/dir\") ((@ (guile) rename-file) \"/o\" \"/dir/o\") 1)", "2 1"},
        {"eval (call-with-input-file \"/dir/o\" read-line)", "1 of+"},
        {"eval (begin ((@ (guile) delete-file) \"/dir/o\") ((@ (guile) rmdir) \"/dir\") 1)", "2 1"},
        {"eval (err-text (lambda () ((@ (guile) delete-file) \"/gone\")))",
         "1 delete-file: \"/gone\" in the container (2)"},
        {"exists " + d + "/g", "exists 0"},
        {"exists " + d + "/o", "exists 0"},
        {"exists " + d + "/dir", "exists 0"},
        // The host's files once the container is unmounted.
        {"eval (umount-cfs)", "0 1"},
        {"eval ((@ (guile) call-with-output-file) \"" + d + "/h\" (lambda (p) (display \"host\" p)))", "*"},
        {"cat " + d + "/h", "cat host"},
        {"eval (begin (test-begin \"native\") (test-end \"native\") 1)", "2 1"},
        {"exists " + d + "/native.log", "exists 1"},
        {"eval (begin ((@ (guile) delete-file) \"" + d + "/h\") 1)", "2 1"},
        {"exists " + d + "/h", "exists 0"},
    });
}

// Both an output and an input port are left open over the unmount, and new ports are opened after
// the remount so that they can take over the freed handles.
TEST_F(OrvexHostTest, PortsOfAnUnmountedContainerNeverReachAnotherFile)
{
    // The two old ports end differently: writing through op raises an error with its own text,
    // while ip reports the end of the file. ip2 then reads the full line, so the read on ip did
    // not move its position, and the last step reads /other once more to show that its text is
    // unchanged.
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kErrText, "*"},
        {"eval (call-with-output-file \"/other\" (lambda (p) (display \"other\" p)))", "*"},
        {"eval (define op (open-output-file \"/keep\"))", "*"},
        {"eval (define ip (open-input-file \"/other\"))", "*"},
        {"eval (umount-cfs)", "0 1"},
        {"eval (mount-cfs \"app.bin\")", "0 1"},
        {"eval (define op2 (open-output-file \"/third\"))", "*"},
        {"eval (define ip2 (open-input-file \"/other\"))", "*"},
        {"eval (err-text (lambda () (display \"late\\n\" op)))",
         "1 container file port: the container is no longer mounted"},
        {"eval (eof-object? (read-char ip))", "0 1"},
        {"eval (read-line ip2)", "1 other"},
        {"eval (call-with-input-file \"/other\" read-line)", "1 other"},
    });
}

} // namespace
