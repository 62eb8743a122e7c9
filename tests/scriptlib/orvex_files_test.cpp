// Guile's file procedures while a container is mounted, through the test host: loading module
// files from the container, every path-taking procedure against files only the container or
// only the host's disk holds, and the interpreter's installation staying on the host.
#include "tests/scriptlib/orvex_host_fixture.h"

namespace {

// The text of a caught error: its message, else its key (and, for an R6RS condition, "condition").
const char* kFilesErrText =
    "eval (define (err-text thunk) (catch #t thunk (lambda (k . a) (cond ((and (pair? a) (pair? (cdr a))"
    " (string? (cadr a))) (apply format #f (cadr a) (caddr a))) ((eq? k '%exception) \"condition\")"
    " (else (symbol->string k))))))";

// Writes a file of data into the container through a port.
std::string put_file(const std::string& path, const std::string& text)
{
    return "eval (begin (call-with-output-file \"" + path + "\" (lambda (p) (display " + text + " p))) 1)";
}

// Makes a folder and every folder above it in the container.
std::string mkdirs(const std::string& path)
{
    std::string out = "eval (begin";
    for (size_t i = path.find('/', 1); ; i = path.find('/', i + 1)) {
        out += " (mkdir \"" + path.substr(0, i) + "\")";
        if (i == std::string::npos)
            break;
    }
    return out + " 1)";
}

TEST_F(OrvexHostTest, ContainerModuleFilesLoadAsGuileLoadsThem)
{
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kFilesErrText, "*"},
        // The scripts' own names, which the module file also defines.
        {"eval (define helper 1)", "*"},
        {"eval (define (twice x) 'scripts)", "*"},
        {put_file("/mod.scm", "\"(define-module (cmod) #:export (twice))\\n(define helper 5)\\n"
                         "(define (twice x) (* 2 x))\\n(define in-module (module-name (current-module)))\\n\""),
         "2 1"},
        {"eval (begin (load \"/mod.scm\") 1)", "2 1"},
        // The module holds the definitions; the scripts' module is unchanged and still current.
        {"eval helper", "2 1"},
        {"eval (twice 3)", "0 1"}, // the symbol scripts
        {"eval (object->string (module-name (current-module)))", "1 (orvex user)"},
        {"eval (object->string (module-ref (resolve-module '(cmod)) 'in-module))", "1 (cmod)"},
        {"eval ((@ (cmod) twice) 21)", "2 42"},
        {"eval (module-ref (resolve-module '(cmod)) 'helper)", "2 5"},
        // A file without define-module is evaluated in the module that loads it.
        {put_file("/plain.scm", "\"(define plain-value 8)\""), "2 1"},
        {"eval (begin (load \"/plain.scm\") plain-value)", "2 8"},
        // The host's loads start in the scripts' module and leave it current.
        {put_file("/host-mod.scm", "\"(define-module (hmod) #:export (h))\\n(define (h) 77)\\n\""), "2 1"},
        {"load /host-mod.scm", "load 0"},
        {"eval ((@ (hmod) h))", "2 77"},
        {"eval (object->string (module-name (current-module)))", "1 (orvex user)"},
        {"eval (defined? 'h)", "0 0"},
    });
}

TEST_F(OrvexHostTest, UseModulesFindsModulesInAContainerFolderOnTheLoadPath)
{
    // A module of the same name on the host's disk, in the same folder, is never read.
    std::filesystem::create_directories(dir + "/lib/my");
    std::ofstream(dir + "/lib/my/util.scm") << "(define-module (my util) #:export (three))\n(define (three) 'host)\n";
    const std::string lib = dir + "/lib";
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kFilesErrText, "*"},
        {mkdirs(lib + "/my"), "2 1"},
        {put_file(lib + "/my/util.scm", "\"(define-module (my util) #:export (three helper-value))\\n"
                                    "(define (three) 3)\\n(load \\\"helper.scm\\\")\\n\""),
         "2 1"},
        // load inside the module finds its neighbour in the container.
        {put_file(lib + "/my/helper.scm", "\"(define helper-value 'from-helper)\""), "2 1"},
        {"eval (begin (add-to-load-path \"" + lib + "\") 1)", "2 1"},
        {"eval (begin (use-modules (my util)) (three))", "2 3"},
        {"eval (symbol->string helper-value)", "1 from-helper"},
        {"eval (err-text (lambda () (resolve-interface '(my missing))))", "1 no code for module (my missing)"},
        // Guile's own modules still come from its installation.
        {"eval (begin (use-modules (srfi srfi-26)) ((cut + 1 <>) 2))", "2 3"},
    });
}

// Every path-taking procedure of Guile against a container that holds files the host's disk lacks
// (/box-only.txt, /box-dir) and the reverse (the host files below the test's folder): each sees
// the container's file, and the host's file is neither seen nor touched.
TEST_F(OrvexHostTest, FileProceduresSeeTheContainerAndNeverTheHostsDisk)
{
    const std::string h = dir + "/host-only.txt", hd = dir + "/host-dir", hs = dir + "/host.scm";
    const std::string hl = dir + "/host-link";
    std::ofstream(h) << "host\n";
    std::filesystem::permissions(h, std::filesystem::perms(0644));
    std::filesystem::create_directories(hd);
    std::ofstream(hd + "/h.txt") << "h\n";
    std::ofstream(hs) << "(define host-loaded 1)\n";
    std::filesystem::create_symlink(h, hl);
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    auto err = [](const std::string& e) { return "eval (err-text (lambda () " + e + "))"; };
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kFilesErrText, "*"},
        {put_file("/box-only.txt", "\"box\""), "2 1"},
        {"eval (begin (mkdir \"/box-dir\") 1)", "2 1"},
        {put_file("/box-dir/in.txt", "\"in\""), "2 1"},
        {put_file("/box.scm", "\"(define box-loaded 2) box-loaded\""), "2 1"},
        // file-exists?, file-is-directory?
        {"eval (file-exists? \"/box-only.txt\")", "0 1"},
        {"eval (file-exists? " + q(h) + ")", "0 0"},
        {"eval (file-is-directory? \"/box-dir\")", "0 1"},
        {err("(file-is-directory? " + q(hd) + ")"), "1 file-is-directory?: " + q(hd) + " in the container (2)"},
        // stat, lstat
        {"eval (stat:size (stat \"/box-only.txt\"))", "2 3"},
        {"eval (symbol->string (stat:type (stat \"/box-dir\")))", "1 directory"},
        {"eval (stat " + q(h) + " #f)", "0 0"},
        {err("(stat " + q(h) + ")"), "1 stat: " + q(h) + " in the container (2)"},
        {"eval (stat:size (lstat \"/box-only.txt\"))", "2 3"},
        {err("(lstat " + q(hl) + ")"), "1 lstat: " + q(hl) + " in the container (2)"},
        // access?
        {"eval (access? \"/box-only.txt\" R_OK)", "0 1"},
        {"eval (access? " + q(h) + " R_OK)", "0 0"},
        // copy-file
        {"eval (begin (copy-file \"/box-only.txt\" \"/copied.txt\") (call-with-input-file \"/copied.txt\" read-line))",
         "1 box"},
        // The container's reason: a folder on the way is missing (ENOTDIR).
        {err("(copy-file " + q(h) + " " + q(h + ".copy") + ")"), "1 open-file: cannot open file " + q(h) + " (20)"},
        {"exists " + h + ".copy", "exists 0"},
        // open-fdes, open
        {err("(open-fdes \"/box-only.txt\" O_RDONLY)"),
         "1 open-fdes: \"/box-only.txt\" is a container file, which has no file descriptor"},
        {err("(open-fdes " + q(h) + " O_RDONLY)"),
         "1 open-fdes: " + q(h) + " is a container file, which has no file descriptor"},
        {"eval (read-line (open \"/box-only.txt\" O_RDONLY))", "1 box"},
        {err("(open " + q(h) + " O_RDONLY)"), "1 open: cannot open file " + q(h) + " (20)"},
        {"eval (let ((p (open \"/opened.txt\" (logior O_WRONLY O_CREAT O_TRUNC)))) (display \"made\" p) (close-port p)"
         " (call-with-input-file \"/opened.txt\" read-line))",
         "1 made"},
        {err("(open \"/opened.txt\" (logior O_WRONLY O_CREAT O_EXCL))"), "1 open: \"/opened.txt\" exists"},
        // opendir, readdir, rewinddir, closedir, and (ice-9 ftw) over them
        {"eval (let ((d (opendir \"/box-dir\"))) (let loop ((acc '())) (let ((n (readdir d))) (if (eof-object? n)"
         " (begin (rewinddir d) (let ((first (readdir d))) (closedir d) (object->string (list (sort acc string<?) first"
         " (directory-stream? d))))) (loop (cons n acc))))))",
         "1 ((\".\" \"..\" \"in.txt\") \".\" #t)"},
        {err("(opendir " + q(hd) + ")"), "1 opendir: " + q(hd) + " in the container (2)"},
        {"eval (begin (use-modules (ice-9 ftw)) (object->string (scandir \"/box-dir\")))", "1 (\".\" \"..\" \"in.txt\")"},
        // readlink, symlink, link
        {err("(readlink \"/box-only.txt\")"),
         "1 readlink: \"/box-only.txt\" is not a symbolic link (the container has none)"},
        {err("(readlink " + q(hl) + ")"), "1 readlink: " + q(hl) + " in the container (2)"},
        {err("(symlink \"/box-only.txt\" \"/l\")"),
         "1 symlink: \"/l\" is in the container, which has no symbolic links"},
        {"eval (begin (link \"/box-only.txt\" \"/hard.txt\") (call-with-input-file \"/hard.txt\" read-line))", "1 box"},
        // chdir, getcwd
        {err("(chdir \"/box-dir\")"),
         "1 chdir: \"/box-dir\" is in the container, which has no working directory (paths start at its root)"},
        {err("(chdir " + q(hd) + ")"),
         "1 chdir: " + q(hd) + " is in the container, which has no working directory (paths start at its root)"},
        {"eval (getcwd)", "1 /"},
        // primitive-load, load in another module, include
        {"eval (primitive-load \"/box.scm\")", "2 2"},
        {err("(primitive-load " + q(hs) + ")"), "1 VFS load: could not open file for input: " + q(hs) + " "},
        {err("(eval '(load " + q(hs) + ") (resolve-module '(guile-user)))"),
         "1 VFS load: could not open file for input: " + q(hs) + " "},
        {"eval (defined? 'host-loaded)", "0 0"},
        {put_file("/inc.scm", "\"(+ 40 2)\""), "2 1"},
        {"eval (include \"/inc.scm\")", "2 42"},
        // R6RS file ports
        {"eval (begin (use-modules (rnrs io ports)) 1)", "2 1"},
        {"eval (object->string (get-bytevector-all (open-file-input-port \"/box-only.txt\")))", "1 #vu8(98 111 120)"},
        {err("(open-file-input-port " + q(h) + ")"), "1 condition"},
        {"eval (let ((p (open-file-output-port \"/r6.txt\"))) (put-bytevector p #vu8(115 105 120)) (close-port p)"
         " (call-with-input-file \"/r6.txt\" read-line))",
         "1 six"},
        {err("(open-file-output-port " + q(h) + " (file-options no-fail))"), "*"},
        {"eval (begin (use-modules ((rnrs files) #:prefix r6:)) 1)", "2 1"},
        {"eval (equal? (list (r6:file-exists? \"/r6.txt\") (r6:file-exists? " + q(h) + ")) '(#t #f))", "0 1"},
        {"cat " + h, "cat host\\n"},
        // canonicalize-path, search-path, truncate-file
        {"eval (canonicalize-path \"/box-dir/../box-only.txt\")", "1 /box-only.txt"},
        {err("(canonicalize-path " + q(h) + ")"), "1 canonicalize-path: " + q(h) + " in the container (2)"},
        {"eval (search-path '(\"/box-dir\") \"in\" '(\".txt\"))", "1 /box-dir/in.txt"},
        {"eval (search-path (list " + q(hd) + ") \"h.txt\")", "0 0"},
        {"eval (begin (truncate-file \"/copied.txt\" 0) (stat:size (stat \"/copied.txt\")))", "2 0"},
        // What the container cannot do is refused, for a host path too.
        {err("(chmod \"/box-only.txt\" #o600)"), "1 chmod: \"/box-only.txt\" is a container file, which has no permissions"},
        {err("(chmod " + q(h) + " #o600)"), "1 chmod: " + q(h) + " is a container file, which has no permissions"},
        {err("(utime " + q(h) + " 0 0)"), "1 utime: " + q(h) + " is a container file, whose times the container keeps"},
        {err("(mkstemp! (string-copy \"/tmp/orvexXXXXXX\"))"),
         "1 mkstemp!: \"/tmp/orvexXXXXXX\" is in the container, which makes no temporary files (open a name of your"
         " own with open-file and \"w+\")"},
        {err("(load-compiled " + q(h) + ")"),
         "1 load-compiled: " + q(h) + " is in the container, whose files are never loaded as compiled code"},
        {err("((@ (system vm loader) load-thunk-from-file) " + q(h) + ")"),
         "1 load-thunk-from-file: " + q(h) + " is in the container, whose files are never loaded as compiled code"},
        {"cat " + h, "cat host\\n"},
        {"exists " + dir + "/opened.txt", "exists 0"},
    });
    struct stat st{};
    ASSERT_EQ(::stat(h.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u); // unchanged by the refused chmod
    EXPECT_NE(st.st_mtime, 0);           // and by the refused utime
}

// The interpreter's installation stays reachable while a container is mounted: documentation
// (guile-procedures.txt), Guile-shipped sources by include-from-path, the null device; and it is
// read-only.
TEST_F(OrvexHostTest, TheInterpretersInstallationStaysOnTheHost)
{
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kFilesErrText, "*"},
        {"eval (begin (use-modules (ice-9 documentation)) 1)", "2 1"},
        // acons is Guile's own; stat is one the library replaced (found by its name).
        {"eval (string-prefix? \"- Scheme Procedure: acons\" (object-documentation acons))", "0 1"},
        {"eval (string-prefix? \"- Scheme Procedure: stat\" (object-documentation stat))", "0 1"},
        {"eval (module-defined? (let ((m (make-fresh-user-module))) (eval '(include-from-path "
         "\"ice-9/quasisyntax.scm\") m) m) 'quasisyntax)",
         "0 1"},
        {"eval (file-exists? (%search-load-path \"ice-9/boot-9.scm\"))", "0 1"},
        {"eval ((@ (guile) call-with-output-file) *null-device* (lambda (p) (display \"gone\" p) 3))", "2 3"},
        {"eval (eof-object? (call-with-input-file *null-device* read-char))", "0 1"},
        {"eval (string-suffix? \"which is read-only while a container is mounted\" (err-text (lambda () "
         "(open-file (%search-load-path \"ice-9/boot-9.scm\") \"a\"))))",
         "0 1"},
    });
}

// primitive-exit is contained as exit is; in a child made by primitive-fork, exit, primitive-exit
// and the end of the request end the child with its status, and the host goes on.
TEST_F(OrvexHostTest, ExitEndsAForkedChildAndNeverTheHost)
{
    const std::string fork_then = "eval (let ((pid (primitive-fork))) (if (zero? pid) ";
    const std::string wait = " (status:exit-val (cdr (waitpid pid)))))";
    expect_run({
        {"init", "init"},
        {"eval (primitive-exit 4)", "0 0"},
        {"eval (primitive-_exit 5)", "0 0"},
        {"eval (exit 6)", "0 0"},
        {"eval (+ 1 1)", "2 2"},
        {fork_then + "(exit 7)" + wait, "2 7"},
        {fork_then + "(primitive-exit 9)" + wait, "2 9"},
        {fork_then + "(begin (catch #t (lambda () (exit 11)) (lambda a 12)) 13)" + wait, "2 11"},
        {fork_then + "'child" + wait, "2 0"},
        // A request that ends in an error ends the child with 1, as Guile ends on one.
        {fork_then + "(car '())" + wait, "2 1"},
        {"eval (* 6 7)", "2 42"},
    });
}

// Scripts are UTF-8 (container and host files, OrvexEvalString's text and results); a coding
// comment names another encoding; ports opened as data stay one character a byte.
TEST_F(OrvexHostTest, ScriptsAreUtf8AndDataPortsByteForByte)
{
    // "héllo λ" in UTF-8, and the same script on the host's disk.
    const std::string hello = "h\xc3\xa9llo \xce\xbb";
    std::ofstream(dir + "/host.scm") << "(define host-hello \"" << hello << "\")\n";
    std::ofstream(dir + "/latin.scm") << ";; -*- coding: iso-8859-1 -*-\n(define latin \"caf\xe9\")\n";
    expect_run({
        {"init", "init"},
        {"eval (string-length \"" + hello + "\")", "2 7"},
        {"eval (char->integer #\\\xce\xbb)", "2 955"},
        {"eval \"" + hello + "\"", "1 h\\xc3\\xa9llo \\xce\\xbb"},
        // Text that is not UTF-8 is read a byte a character.
        {"eval (string-length \"caf\xe9\")", "2 4"},
        {"eval (begin (load \"" + dir + "/host.scm\") (string-length host-hello))", "2 7"},
        {"eval (begin (load \"" + dir + "/latin.scm\") (char->integer (string-ref latin 3)))", "2 233"},
        {"create " + dir + "/app.bin", "create 0"},
        // A script written as UTF-8 through a data port set to that encoding.
        {"eval (call-with-output-file \"/u.scm\" (lambda (p) (set-port-encoding! p \"UTF-8\")"
         " (write '(define box-hello \"" + hello + "\") p)))",
         "*"},
        {"eval (begin (load \"/u.scm\") (string-length box-hello))", "2 7"},
        {"eval (string=? box-hello \"" + hello + "\")", "0 1"},
        // Read as data, the same file is its bytes.
        {"eval (string-length (call-with-input-file \"/u.scm\" read-line))", "2 30"},
        {"eval (char->integer (string-ref (call-with-input-file \"/u.scm\" read-line) 20))", "2 195"},
    });
}

// Container ports seek; r+ and w+ (and open with O_RDWR) read and write one file.
TEST_F(OrvexHostTest, ContainerPortsSeekAndOpenForReadingAndWriting)
{
    const char* err_text =
        "eval (define (err-text thunk) (catch #t thunk (lambda (k . a) (apply format #f (cadr a) (caddr a)))))";
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {err_text, "*"},
        {"eval (let ((p (open-file \"/u\" \"w+\"))) (display \"hello world\" p) (seek p 0 SEEK_SET)"
         " (let ((a (read-line p))) (seek p 6 SEEK_SET) (display \"WORLD\" p) (seek p 0 SEEK_SET)"
         " (let ((b (read-line p))) (close-port p) (string-append a \"|\" b))))",
         "1 hello world|hello WORLD"},
        {"eval (let ((p (open-file \"/u\" \"r+\"))) (seek p 0 SEEK_END) (display \"!\" p) (seek p -3 SEEK_END)"
         " (let ((s (read-line p))) (close-port p) s))",
         "1 LD!"},
        {"eval (call-with-input-file \"/u\" (lambda (p) (seek p 6 SEEK_SET) (list (read-char p) (seek p 0 SEEK_CUR))"
         " (read-line p)))",
         "1 ORLD!"},
        {"eval (let ((p (open-input-file \"/u\"))) (seek p 2 SEEK_SET) (let ((c (read-char p))) (close-port p) (string c)))",
         "1 l"},
        {"eval (let ((p (open-file \"/u\" \"w+\"))) (let ((e (eof-object? (read-char p)))) (close-port p) e))", "0 1"},
        {"eval (let ((p (open \"/v\" (logior O_RDWR O_CREAT)))) (display \"abc\" p) (seek p 1 SEEK_SET)"
         " (let ((c (read-char p))) (close-port p) (string c)))",
         "1 b"},
        {"eval (err-text (lambda () (open-file \"/missing\" \"r+\")))", "1 open-file: cannot open file \"/missing\" (2)"},
        {"eval (err-text (lambda () (seek (open-input-file \"/u\") -1 SEEK_SET)))",
         "1 container file port: position out of range"},
    });
}

} // namespace

namespace {

// Guile's open-file and the port procedures over it take their encoding on container files as
// on the host's: #:encoding, #:guess-encoding, %default-port-encoding, bytes for a binary mode.
// A script that is not valid UTF-8 loads with U+FFFD in place of the bad bytes.
TEST_F(OrvexHostTest, ContainerPortsOfGuilesOpenersTakeTheirEncodingAsFilePortsDo)
{
    const std::string text = "\xce\xbb\xe2\x9c\x93\xc3\xa9"; // λ✓é
    const char* codes = "eval (define (codes s) (object->string (map char->integer (string->list s))))";
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kFilesErrText, "*"},
        {codes, "*"},
        {"eval (let ((p (open-file \"/u.txt\" \"w\" #:encoding \"UTF-8\"))) (display \"" + text +
             "\" p) (close-port p) 1)",
         "2 1"},
        // The scripts' own openers read data byte for byte.
        {"eval (codes (call-with-input-file \"/u.txt\" read-line))",
         "1 (206 187 226 156 147 195 169)"},
        {"eval (codes (let ((p (open-file \"/u.txt\" \"r\" #:encoding \"UTF-8\"))) (read-line p)))",
         "1 (955 10003 233)"},
        {"eval (codes (with-fluids ((%default-port-encoding \"UTF-8\")) ((@ (guile) call-with-input-file)"
         " \"/u.txt\" read-line)))",
         "1 (955 10003 233)"},
        {"eval (codes (with-fluids ((%default-port-encoding \"ISO-8859-1\")) ((@ (guile) call-with-input-file)"
         " \"/u.txt\" read-line)))",
         "1 (206 187 226 156 147 195 169)"},
        {"eval (port-encoding (open-file \"/u.txt\" \"rb\"))", "1 ISO-8859-1"},
        // open as Guile's, and R6RS file ports over it with a transcoder.
        {"eval (codes (with-fluids ((%default-port-encoding \"UTF-8\")) (read-line (open \"/u.txt\" O_RDONLY))))",
         "1 (955 10003 233)"},
        {"eval (codes (with-fluids ((%default-port-encoding #f)) (read-line (open \"/u.txt\" O_RDONLY))))",
         "1 (206 187 226 156 147 195 169)"},
        {"eval (codes ((@ (rnrs io ports) get-string-all) ((@ (rnrs io ports) open-file-input-port) \"/u.txt\""
         " ((@ (rnrs io ports) file-options)) ((@ (rnrs io ports) buffer-mode) block)"
         " ((@ (rnrs io ports) make-transcoder) ((@ (rnrs io ports) utf-8-codec))))))",
         "1 (955 10003 233)"},
        {"eval (err-text (lambda () (open-file \"/u.txt\" \"rb\" #:encoding \"UTF-8\")))",
         "1 Encoding specified on a binary port"},
        {"eval (err-text (lambda () (open-file \"/u.txt\" \"r\" #:bogus 1)))", "1 Unrecognized keyword"},
        {"cfsputenc /latin.txt ;; -*- coding: iso-8859-1 -*-\\n\\xe9\\n", "*"},
        {"eval (codes (let ((p (open-file \"/latin.txt\" \"r\" #:guess-encoding #t #:encoding \"UTF-8\")))"
         " (read-line p) (read-line p)))",
         "1 (233)"},
        {"cfsputenc /bad.scm (define bad \"a\\xffb\")\\n", "*"},
        {"eval (begin (load \"/bad.scm\") (codes bad))", "1 (97 65533 98)"},
        {"load /bad.scm", "load 0"},
    });
}

} // namespace

namespace {

// search-path and %search-load-path over container folders answer as Guile's over the host's
// (the expectations are native Guile's answers for the same tree): only regular files, and a name
// with an extension is taken as it is.
TEST_F(OrvexHostTest, SearchesOverContainerFoldersAnswerAsGuilesOwn)
{
    std::vector<std::pair<std::string, std::string>> steps = {
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {"eval (begin (for-each mkdir '(\"/sp\" \"/sp/d.scm\" \"/sp/e\")) (for-each (lambda (f) (call-with-output-file f"
         " (lambda (p) (display 1 p)))) '(\"/sp/a.scm\" \"/sp/a.scm.scm\" \"/sp/b\" \"/sp/c.txt\" \"/sp/c.txt.scm\")) 1)",
         "2 1"},
    };
    const std::pair<const char*, const char*> cases[] = {
        {"(search-path '(\"/sp\") \"a.scm\" '(\".scm\"))", "\"/sp/a.scm\""},
        {"(search-path '(\"/sp\") \"a\" '(\".scm\"))", "\"/sp/a.scm\""},
        {"(search-path '(\"/sp\") \"d\" '(\".scm\"))", "#f"},
        {"(search-path '(\"/sp\") \"d.scm\")", "#f"},
        {"(search-path '(\"/sp\") \"e\")", "#f"},
        {"(search-path '(\"/sp\") \"b\" '(\".scm\"))", "#f"},
        {"(search-path '(\"/sp\") \"b\")", "\"/sp/b\""},
        {"(search-path '(\"/sp\") \"c.txt\" '(\".scm\"))", "\"/sp/c.txt\""},
        {"(search-path '(\"/sp\") \"c.txt\" '(\".scm\") #t)", "#f"},
        {"(search-path '(\"/sp\") \"a.scm\" '(\".scm\") #t)", "\"/sp/a.scm\""},
        {"(search-path '() \"/sp/a.scm\")", "\"/sp/a.scm\""},
        {"(search-path '() \"/sp/a\" '(\".scm\"))", "#f"},
        {"(begin (add-to-load-path \"/sp\") (%search-load-path \"a\"))", "\"/sp/a.scm\""},
        {"(%search-load-path \"e\")", "#f"},
        {"(%search-load-path \"c.txt\")", "\"/sp/c.txt\""},
        {"(%search-load-path \"/sp/a\")", "#f"},
    };
    for (const auto& [expr, want] : cases)
        steps.push_back({std::string("eval (object->string ") + expr + ")", std::string("1 ") + want});
    expect_run(steps);
}

} // namespace

namespace {

// Container ports print as Guile prints file ports. A path with characters past U+00FF (which
// container names cannot hold) is refused in words by every path procedure, and file-exists?
// and access? answer #f.
TEST_F(OrvexHostTest, ContainerPortsPrintAsFilePortsAndWidePathsAreRefusedInWords)
{
    const std::string wide = "\"/\xce\xbb.txt\""; // "/λ.txt"
    auto refused = [](const std::string& e) {
        return "eval (let ((t (err-text (lambda () " + e + ")))) (and (string-contains t \"/\xce\xbb.txt\")"
               " (string-contains t \"holds characters past U+00FF\") #t))";
    };
    expect_run({
        {"init", "init"},
        {"create " + dir + "/app.bin", "create 0"},
        {kFilesErrText, "*"},
        {"eval (object->string (list (open-file \"/p.txt\" \"w\") (open-input-file \"/p.txt\") (open-file \"/p.txt\" \"r+\")))",
         "1 (#<output: /p.txt container> #<input: /p.txt container> #<input-output: /p.txt container>)"},
        {"eval (let ((p (open-input-file \"/p.txt\"))) (close-port p) (object->string p))", "1 #<closed: file container>"},
        {"eval (eq? #f (file-exists? " + wide + "))", "0 1"},
        {"eval (eq? #f (access? " + wide + " R_OK))", "0 1"},
        {refused("(stat " + wide + ")"), "0 1"},
        {refused("(open-file " + wide + " \"w\")"), "0 1"},
        {refused("(call-with-output-file " + wide + " display)"), "0 1"},
        {refused("(open-input-file " + wide + ")"), "0 1"},
        {refused("(load " + wide + ")"), "0 1"},
        {refused("(mkdir " + wide + ")"), "0 1"},
        {refused("(delete-file " + wide + ")"), "0 1"},
    });
}

} // namespace

namespace {

// An error that ends a host's load names the file and line of the loaded form it left (the
// innermost loaded file's), as reader errors do; an evaluation's error names none.
TEST_F(OrvexHostTest, RuntimeErrorsOfALoadedScriptNameItsFileAndLine)
{
    env = {{"ORVEX_DEBUG", "1"}};
    Run r = run({
        "init",
        "create " + dir + "/app.bin",
        put_file("/e1.scm", "\"(define x 1)\\n(car x)\\n\""),
        put_file("/e2.scm", "\"\\n\\n  (no-such-procedure)\\n\""),
        put_file("/e3.scm", "\"(define y 2)\\n(use-modules (no such module))\\n\""),
        put_file("/outer.scm", "\"(define z 3)\\n(load \\\"/e1.scm\\\")\\n\""),
        "load /e1.scm",
        "load /e2.scm",
        "load /e3.scm",
        "load /outer.scm",
        "eval (car 5)",
    });
    EXPECT_EQ(r.status, 0) << r.err;
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = r.err.find(s); at != std::string::npos; at = r.err.find(s, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Orvexlib: Scheme error: /e1.scm:2:0: In procedure car"), 2u) << r.err;
    EXPECT_EQ(count("Orvexlib: Scheme error: /e2.scm:3:2: ") , 1u) << r.err;
    EXPECT_NE(r.err.find("Unbound variable: no-such-procedure"), std::string::npos) << r.err;
    EXPECT_EQ(count("Orvexlib: Scheme error: /e3.scm:2:0: "), 1u) << r.err;
    EXPECT_NE(r.err.find("no code for module (no such module)"), std::string::npos) << r.err;
    EXPECT_EQ(count("/outer.scm:"), 0u) << r.err;
    EXPECT_EQ(count("Orvexlib: Scheme error: In procedure car: Wrong type (expecting pair): 5"),
              1u)
        << r.err;
}

} // namespace
