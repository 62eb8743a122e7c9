// Guile's own path-taking procedures while a container is mounted. Each binding of (guile) is
// replaced in place (code compiled against the variable, in any module, calls the replacement)
// by a procedure that sends a container path to the container and everything else (ports, file
// descriptors, the interpreter's installation, any path while nothing is mounted) to Guile's
// own. What the container cannot do is refused with a system error naming the path, never done
// on the host's disk instead.
#include "scriptlib/orvex_internal.h"

namespace orvex {

namespace {

// Evaluated in the module (orvex files), after its C primitives are defined there.
const char kFiles[] = R"scm(
(define (root name) (and (module-defined? the-root-module name) (module-ref the-root-module name)))

(define native-stat (root 'stat))
(define native-lstat (root 'lstat))
(define native-access? (root 'access?))
(define native-copy-file (root 'copy-file))
(define native-open-fdes (root 'open-fdes))
(define native-open (root 'open))
(define native-opendir (root 'opendir))
(define native-readdir (root 'readdir))
(define native-closedir (root 'closedir))
(define native-rewinddir (root 'rewinddir))
(define native-directory-stream? (root 'directory-stream?))
(define native-readlink (root 'readlink))
(define native-symlink (root 'symlink))
(define native-link (root 'link))
(define native-chdir (root 'chdir))
(define native-getcwd (root 'getcwd))
(define native-truncate-file (root 'truncate-file))
(define native-canonicalize-path (root 'canonicalize-path))
(define native-file-exists? (root 'file-exists?))
(define native-file-is-directory? (root 'file-is-directory?))
(define native-primitive-load (root 'primitive-load))
(define native-primitive-load-path (root 'primitive-load-path))
(define native-search-load-path (root '%search-load-path))
(define native-search-path (root 'search-path))
(define native-load-in-vicinity (root 'load-in-vicinity))
(define native-load-compiled (root (quote load-compiled)))

(define (in-box? path) (%orvex-contained? path))
(define (mounted?) (%orvex-mounted?))

(define (refuse who path what)
  (scm-error 'system-error who "~A: \"~A\" ~A" (list who path what) (list ENOTSUP)))
(define (refuse-read-only who path)
  (scm-error 'system-error who
             "~A: \"~A\" belongs to the interpreter's installation, which is read-only while a container is mounted"
             (list who path) (list EROFS)))
(define no-fd "is a container file, which has no file descriptor")
(define (refuse-escape who path)
  (scm-error 'system-error who
             "~A: \"~A\" leads out of the interpreter's installation through a symbolic link, which is not followed while a container is mounted"
             (list who path) (list EACCES)))

;; A path outside the container while one is mounted lies in the installation: it is read on the
;; host only where it stays inside the installation once its symbolic links are resolved, and it
;; is written never (the null device may be opened for writing). Nothing happens while nothing
;; is mounted, or for what is not a string (ports and descriptors are what they are).
(define (host-read who path)
  (when (eq? (%orvex-place path) 'escapes) (refuse-escape who path)))
(define* (host-write who path #:optional null-device-ok?)
  (case (%orvex-place path)
    ((installation) (refuse-read-only who path))
    ((null-device) (unless null-device-ok? (refuse-read-only who path)))
    ((escapes) (refuse-escape who path))))
;; chmod, chown, utime and truncate-file also take a port or a descriptor: one open on a file of
;; the installation is refused too.
(define (host-write-obj who obj)
  (if (string? obj)
      (host-write who obj)
      (when (%orvex-fd-place obj)
        (unless (eq? (%orvex-fd-place obj) 'container)
          (refuse-read-only who (or (and (port? obj) (port-filename obj)) obj))))))

;; The roots of the installation: the load paths and Guile's directories as they are now.
(define (install-roots)
  (append %load-path %load-compiled-path
          (list (%library-dir) (%package-data-dir) (%site-dir) (%global-site-dir)
                (%site-ccache-dir)
                (assq-ref %guile-build-info 'pkglibdir)
                (assq-ref %guile-build-info 'extensiondir))))
(define install-load-path %load-path)
(define install-compiled-path %load-compiled-path)
(%orvex-set-installation! (filter string? (install-roots)) (list "/dev/null"))

;; The loader: each datum read and evaluated in turn in the current module, as Guile's own
;; loader does (a define-module switches the module for the rest of the file); the module in
;; use before is back afterwards. The value is the last datum's.
;; Where the error that is leaving a loaded file's form arose: "FILE:LINE:COLUMN" of the
;; innermost loaded form it left (set at the throw, before any unwinding), for the host's report
;; of an error its load did not catch.
(define error-location (make-thread-local-fluid #f))
(define* (%orvex-error-location #:optional clear?)
  (let ((l (fluid-ref error-location)))
    (when clear? (fluid-set! error-location #f))
    l))

(define (eval-noting-location form port)
  (fluid-set! error-location #f)
  (with-throw-handler #t
    (lambda () (primitive-eval form))
    (lambda (key . args)
      (let ((line (source-property form 'line)) (file (port-filename port)))
        (when (and line (string? file) (not (fluid-ref error-location)))
          (fluid-set! error-location
                      (format #f "~a:~a:~a" file (+ line 1) (or (source-property form 'column) 0))))))))

(define (load-port port)
  (dynamic-wind
    (lambda () #f)
    (lambda ()
      (save-module-excursion
        (lambda ()
          (let ((reader (fluid-ref current-reader)))
            (let loop ((last *unspecified*))
              (let ((form (if reader (reader port) (read port))))
                (if (eof-object? form)
                    last
                    (loop (eval-noting-location form port)))))))))
    (lambda () (close-port port))))

(define (%orvex-load-file who path)
  (let ((port (%orvex-open-script who path)))
    (when %load-hook (%load-hook path))
    (load-port port)))

(define (x-primitive-load path)
  (if (in-box? path)
      (%orvex-load-file "primitive-load" path)
      (begin (host-read "primitive-load" path) (native-primitive-load path))))

(define* (x-load-in-vicinity dir file-name #:optional reader)
  (if (and (mounted?) (string? file-name) (string? dir))
      (let ((path (if (absolute-file-name? file-name) file-name (in-vicinity dir file-name))))
        (if (in-box? path)
            (with-fluids ((current-reader reader))
              (%orvex-load-file "load" path))
            (begin (host-read "load" path) (native-load-in-vicinity dir file-name reader))))
      (native-load-in-vicinity dir file-name reader)))

;; Searching the load path while mounted: the folders the scripts added (container folders)
;; first, in their order, then Guile's own search over the installation's folders only.
(define (container-folders)
  (filter (lambda (d) (and (string? d) (in-box? d))) %load-path))

;; Guile's search in one container folder (#f: the name as it stands): only regular files count;
;; a name with an extension is tried as it is (and not at all when the extensions are required
;; and it has none of them); a name without one is tried with each extension ("" when none given).
(define (container-file? p)
  (and (%cfs-exists? p)
       (catch 'system-error
         (lambda () (eq? (stat:type (%cfs-stat "search-path" p)) 'regular))
         (lambda args #f))))

(define (name-extension name)
  (let ((slash (string-rindex name #\/)) (dot (string-rindex name #\.)))
    (and dot (or (not slash) (> dot slash)) (substring name dot))))

(define (container-search dir name exts require-exts?)
  (let* ((ext (name-extension name))
         (tries (cond ((not ext) (if (null? exts) '("") exts))
                      ((and require-exts? (not (member ext exts))) '())
                      (else '("")))))
    (or-map (lambda (e)
              (let ((p (if dir (in-vicinity dir (string-append name e)) (string-append name e))))
                (and (container-file? p) p)))
            tries)))

(define (find-in-container name)
  (and (string? name)
       (if (absolute-file-name? name)
           (and (in-box? name) (container-file? name) name)
           (or-map (lambda (dir) (container-search dir name %load-extensions #f))
                   (container-folders)))))

(define (installation-folders paths)
  (filter (lambda (d) (and (string? d) (not (in-box? d)))) paths))

;; Guile's own search over the installation's folders, with the folder lists given: nothing
;; global changes, so other threads' searches see the load paths as they are.
(define (search-installation name)
  (native-search-path (installation-folders %load-path) name %load-extensions))

(define (compiled-fresh? go src)
  (let ((g (native-stat go #f)) (s (native-stat src #f)))
    (and g s
         (or (> (stat:mtime g) (stat:mtime s))
             (and (= (stat:mtime g) (stat:mtime s))
                  (>= (stat:mtimensec g) (stat:mtimensec s)))))))

;; primitive-load-path over the installation, as Guile's: the compiled file when it is as new as
;; the source (or there is no source), else the source; the load hook sees the source's name.
;; (The interpreter embedded here never auto-compiles.)
(define (load-from-installation name not-found)
  (let ((src (search-installation name))
        (go (native-search-path (installation-folders %load-compiled-path) name
                                %load-compiled-extensions #t)))
    (cond
     ((and (not src) (not go))
      (cond ((procedure? not-found) (not-found))
            (not-found
             (scm-error 'misc-error "primitive-load-path" "Unable to find file ~S in load path"
                        (list name) #f))
            (else #f)))
     ((and go (or (not src) (compiled-fresh? go src)))
      (host-read "primitive-load-path" go)
      (when (and %load-hook src) (%load-hook src))
      (native-load-compiled go))
     (else
      (host-read "primitive-load-path" src)
      (native-primitive-load src)))))

(define* (x-primitive-load-path name #:optional (not-found #t))
  (if (mounted?)
      (let ((found (find-in-container name)))
        (if found
            (%orvex-load-file "primitive-load-path" found)
            (load-from-installation name not-found)))
      (native-primitive-load-path name not-found)))

(define (x-search-load-path name)
  (if (mounted?)
      (or (find-in-container name) (search-installation name))
      (native-search-load-path name)))

(define* (x-search-path path name #:optional (exts '()) require-exts?)
  (cond ((not (and (mounted?) (list? path) (string? name)))
         (native-search-path path name exts require-exts?))
        ((absolute-file-name? name)
         (if (in-box? name)
             (and (container-file? name) name)
             (native-search-path '() name exts require-exts?)))
        (else
         (or-map (lambda (dir)
                   (if (in-box? dir)
                       (container-search dir name exts require-exts?)
                       (native-search-path (list dir) name exts require-exts?)))
                 path))))

(define* (x-stat obj #:optional (exception-on-error? #t))
  (cond ((not (in-box? obj)) (host-read "stat" obj) (native-stat obj exception-on-error?))
        (exception-on-error? (%cfs-stat "stat" obj))
        (else (catch 'system-error (lambda () (%cfs-stat "stat" obj)) (lambda args #f)))))

;; The container has no symbolic links: lstat is stat.
(define* (x-lstat obj)
  (if (in-box? obj) (%cfs-stat "lstat" obj) (begin (host-read "lstat" obj) (native-lstat obj))))

;; Files and folders of the container may be read and written by the process's user.
(define (x-access? path how)
  (if (in-box? path)
      (let ((st (catch 'system-error (lambda () (%cfs-stat "access?" path)) (lambda args #f))))
        (and st
             (or (zero? (logand how X_OK)) (eq? (stat:type st) 'directory))))
      (begin (host-read "access?" path) (native-access? path how))))

(define (x-file-exists? path)
  (if (in-box? path) (%cfs-exists? path) (begin (host-read "file-exists?" path) (native-file-exists? path))))

(define (x-file-is-directory? path)
  (if (in-box? path)
      (eq? (stat:type (%cfs-stat "file-is-directory?" path)) 'directory)
      (begin (host-read "file-is-directory?" path) (native-file-is-directory? path))))

;; Copies byte for byte through the routed opens: a container file, or a file of the
;; installation copied into the container.
(define (x-copy-file from to)
  (if (or (in-box? from) (in-box? to))
      (let ((in (open-file from "rb")))
        (dynamic-wind
          (lambda () #f)
          (lambda ()
            (let ((out (open-file to "wb")))
              (dynamic-wind
                (lambda () #f)
                (lambda ()
                  (let loop ()
                    (let ((s (read-string in 4096)))
                      (unless (or (eof-object? s) (string-null? s))
                        (display s out)
                        (loop)))))
                (lambda () (close-port out)))))
          (lambda () (close-port in))))
      (begin
        (host-read "copy-file" from)
        (host-write "copy-file" to)
        (native-copy-file from to))))

(define (read-only-flags? flags)
  (and (= (logand flags 3) O_RDONLY) (zero? (logand flags (logior O_CREAT O_TRUNC O_APPEND)))))

(define (check-installation-open who path flags)
  (if (read-only-flags? flags)
      (host-read who path)
      (host-write who path #t)))

(define* (x-open-fdes path flags #:optional (mode #o666))
  (when (in-box? path) (refuse "open-fdes" path no-fd))
  (check-installation-open "open-fdes" path flags)
  (native-open-fdes path flags mode))

;; open on a container file gives a container port: read-only; write-only (created with O_CREAT,
;; emptied with O_TRUNC, appended with O_APPEND, otherwise written from its start); or, with
;; O_RDWR, reading and writing (not with O_APPEND).
;; As Guile's open, the port takes %default-port-encoding (ISO-8859-1 when it is #f, as R6RS
;; file ports bind it) and the default conversion strategy.
(define (with-default-encoding port)
  (set-port-encoding! port (or (fluid-ref %default-port-encoding) "ISO-8859-1"))
  (set-port-conversion-strategy! port (port-conversion-strategy #f))
  port)

(define* (x-open path flags #:optional (mode #o666))
  (cond
   ((in-box? path)
    (with-default-encoding (container-open path flags)))
   (else
    (check-installation-open "open" path flags)
    (native-open path flags mode))))

(define (container-open path flags)
    (let ((acc (logand flags 3))
          (exists (%cfs-exists? path)))
      (cond
       ((= acc O_RDONLY) (%cfs-open "open" path 'read))
       ((and exists (logtest flags O_CREAT) (logtest flags O_EXCL))
        (scm-error 'system-error "open" "~A: \"~A\" exists" (list "open" path) (list EEXIST)))
       ((= acc O_RDWR)
        (cond ((logtest flags O_APPEND) (refuse "open" path "is a container file, which reads and appends only in separate ports"))
              ((logtest flags O_TRUNC) (%cfs-open "open" path (if (or exists (logtest flags O_CREAT)) 'read-write-truncate 'read-write)))
              ((logtest flags O_CREAT) (%cfs-open "open" path 'read-write-create))
              (else (%cfs-open "open" path 'read-write))))
       ((and (not exists) (not (logtest flags O_CREAT)))
        (scm-error 'system-error "open" "~A: \"~A\" not found in the container" (list "open" path) (list ENOENT)))
       ((logtest flags O_APPEND) (%cfs-open "open" path 'append))
       ((or (logtest flags O_TRUNC) (not exists)) (%cfs-open "open" path 'write))
       (else (%cfs-open "open" path 'update)))))

;; A container folder's listing, read when it is opened.
(define-record-type <container-dir>
  (make-container-dir path names rest open?)
  container-dir?
  (path container-dir-path)
  (names container-dir-names)
  (rest container-dir-rest set-container-dir-rest!)
  (open? container-dir-open? set-container-dir-open!))

(define (x-opendir path)
  (if (in-box? path)
      (let ((names (%cfs-dir-names "opendir" path)))
        (make-container-dir path names names #t))
      (begin (host-read "opendir" path) (native-opendir path))))

(define (closed-dir who d)
  (scm-error 'system-error who "~A: directory stream \"~A\" is closed"
             (list who (container-dir-path d)) (list EBADF)))

(define (x-readdir d)
  (if (container-dir? d)
      (begin
        (unless (container-dir-open? d) (closed-dir "readdir" d))
        (let ((rest (container-dir-rest d)))
          (if (null? rest)
              the-eof-object
              (begin (set-container-dir-rest! d (cdr rest)) (car rest)))))
      (native-readdir d)))

(define (x-rewinddir d)
  (if (container-dir? d)
      (begin
        (unless (container-dir-open? d) (closed-dir "rewinddir" d))
        (set-container-dir-rest! d (container-dir-names d))
        *unspecified*)
      (native-rewinddir d)))

(define (x-closedir d)
  (if (container-dir? d)
      (begin (set-container-dir-open! d #f) *unspecified*)
      (native-closedir d)))

(define (x-directory-stream? obj)
  (or (container-dir? obj) (native-directory-stream? obj)))

(define (x-readlink path)
  (if (in-box? path)
      (begin
        (%cfs-stat "readlink" path)
        (scm-error 'system-error "readlink" "~A: \"~A\" is not a symbolic link (the container has none)"
                   (list "readlink" path) (list EINVAL)))
      (begin (host-read "readlink" path) (native-readlink path))))

(define (x-symlink old new)
  (if (in-box? new)
      (refuse "symlink" new "is in the container, which has no symbolic links")
      (begin (host-write "symlink" new) (native-symlink old new))))

(define (x-link old new)
  (cond ((and (in-box? old) (in-box? new)) (%cfs-link "link" old new))
        ((in-box? old) (refuse "link" old "is in the container; the link would be outside it"))
        ((in-box? new) (refuse "link" new "is in the container; the file linked is outside it"))
        (else (host-read "link" old) (host-write "link" new) (native-link old new))))

;; The container has no working directory: its relative paths start at its root, which is
;; what getcwd answers while one is mounted.
(define (x-chdir path)
  (if (in-box? path)
      (refuse "chdir" path "is in the container, which has no working directory (paths start at its root)")
      (begin (host-read "chdir" path) (native-chdir path))))

(define (x-getcwd)
  (if (mounted?) "/" (native-getcwd)))

(define (normal-container-path path)
  (let loop ((parts (string-split path #\/)) (out '()))
    (cond ((null? parts)
           (if (null? out) "/" (string-concatenate (map (lambda (p) (string-append "/" p)) (reverse out)))))
          ((member (car parts) '("" ".")) (loop (cdr parts) out))
          ((string=? (car parts) "..") (loop (cdr parts) (if (null? out) out (cdr out))))
          (else (loop (cdr parts) (cons (car parts) out))))))

(define (x-canonicalize-path path)
  (if (in-box? path)
      (let ((p (normal-container-path path)))
        (%cfs-stat "canonicalize-path" path)
        p)
      (begin (host-read "canonicalize-path" path) (native-canonicalize-path path))))

(define* (x-truncate-file obj #:optional length)
  (cond ((not (in-box? obj))
         (host-write-obj "truncate-file" obj)
         (if length (native-truncate-file obj length) (native-truncate-file obj)))
        ((and length (zero? length))
         (%cfs-stat "truncate-file" obj)
         (close-port (%cfs-open "truncate-file" obj 'write)))
        (else (refuse "truncate-file" obj "is a container file, which can only be truncated to length 0"))))

(define (refusing name native what)
  (lambda (path . args)
    (cond ((in-box? path) (refuse name path what))
          ((string=? name "load-compiled") (host-read name path))
          (else (host-write-obj name path)))
    (apply native path args)))

(define (replace! name proc)
  (let ((var (module-variable the-root-module name)))
    (when (and var (variable-bound? var) (variable-ref var))
      ;; Named as the procedure it stands for (its documentation is found by that name).
      (set-procedure-property! proc 'name name)
      (variable-set! var proc))))

(replace! 'stat x-stat)
(replace! 'lstat x-lstat)
(replace! 'access? x-access?)
(replace! 'file-exists? x-file-exists?)
(replace! 'file-is-directory? x-file-is-directory?)
(replace! 'copy-file x-copy-file)
(replace! 'open-fdes x-open-fdes)
(replace! 'open x-open)
(replace! 'opendir x-opendir)
(replace! 'readdir x-readdir)
(replace! 'rewinddir x-rewinddir)
(replace! 'closedir x-closedir)
(replace! 'directory-stream? x-directory-stream?)
(replace! 'readlink x-readlink)
(replace! 'symlink x-symlink)
(replace! 'link x-link)
(replace! 'chdir x-chdir)
(replace! 'getcwd x-getcwd)
(replace! 'canonicalize-path x-canonicalize-path)
(replace! 'truncate-file x-truncate-file)
(replace! 'primitive-load x-primitive-load)
(replace! 'primitive-load-path x-primitive-load-path)
(replace! '%search-load-path x-search-load-path)
(replace! 'search-path x-search-path)
(replace! 'load-in-vicinity x-load-in-vicinity)
(for-each
  (lambda (entry)
    (let ((name (car entry)))
      (when (and (defined? name) (procedure? (module-ref the-root-module name)))
        (replace! name (refusing (symbol->string name) (module-ref the-root-module name) (cdr entry))))))
  '((chmod . "is a container file, which has no permissions")
    (chown . "is a container file, which has no owner")
    (lchown . "is a container file, which has no owner")
    (utime . "is a container file, whose times the container keeps")
    (chroot . "is in the container; a root folder is the host's")
    (mknod . "is in the container, which holds only files and folders")
    (mkstemp . "is in the container, which makes no temporary files (open a name of your own with open-file and \"w+\")")
    (mkstemp! . "is in the container, which makes no temporary files (open a name of your own with open-file and \"w+\")")
    (mkdtemp . "is in the container; make the folder with mkdir")
    (load-compiled . "is in the container, whose files are never loaded as compiled code")))

;; Compiled code is loaded from the host's files only: the loader's own entry refuses a
;; container path as load-compiled does.
(let ((var (module-variable (resolve-module '(system vm loader)) 'load-thunk-from-file)))
  (when (and var (variable-bound? var))
    (let* ((native (variable-ref var))
           (proc (lambda (file . rest)
                   (if (in-box? file)
                       (refuse "load-thunk-from-file" file
                               "is in the container, whose files are never loaded as compiled code")
                       (begin (host-read "load-thunk-from-file" file) (apply native file rest))))))
      (set-procedure-property! proc 'name 'load-thunk-from-file)
      (variable-set! var proc))))

;; exit (quit) and primitive-exit: in the host's process they end the script with the quit
;; exception that the host's loads and evaluations catch, never the host; in a child made by
;; primitive-fork they end the child at once, without the host's exit handlers (which would
;; write the parent's open containers from the copy).
(define host-pid (getpid))
(define native-primitive-_exit (root 'primitive-_exit))
(define (exit-status args)
  (cond ((null? args) 0)
        ((eq? (car args) #t) 0)
        ((eq? (car args) #f) 1)
        ((exact-integer? (car args)) (car args))
        (else 1)))
(define (x-exit . args)
  (if (= (getpid) host-pid)
      (apply throw 'quit args)
      (begin (flush-all-ports) (native-primitive-_exit (exit-status args)))))
(define (x-primitive-exit . args) (apply x-exit args))
(define (x-primitive-_exit . args) (apply x-exit args))
(replace! 'quit x-exit)
(replace! 'exit (lambda args (apply x-exit args)))
(replace! 'primitive-exit x-primitive-exit)
(replace! 'primitive-_exit x-primitive-_exit)

(export %orvex-load-file %orvex-error-location)
)scm";

} // namespace

// Evaluates kFiles in whatever module is current, so the caller must have made that module current
// and defined the C primitives in it: the text calls %orvex-set-installation! while it is being
// evaluated, not only later from its procedures. It must run once per process. The native- names
// are read from the root module before replace! swaps the bindings, so a second run in the same
// module would bind native-stat to x-stat itself, and a stat of a host path would then call itself
// without end. The process that runs it becomes the host for exit, because host-pid is taken here.
void eval_files_prelude()
{
    // The port holds the whole text and keeps the read position between calls of scm_read, so the
    // loop below takes up each form where the previous one ended. Nothing closes it explicitly; as
    // a string port it holds no descriptor and is left to the collector.
    SCM port = scm_open_input_string(scm_from_utf8_string(kFiles));
    // Each form is evaluated before the next is expanded, so the record definition of
    // container-dir is in force when x-readdir is compiled against its accessors, and native-stat
    // holds Guile's procedure by the time (replace! 'stat x-stat) runs. The current module is
    // asked for again on every pass, so a form that switched modules would affect those after it.
    // No error is caught here: one raised by a form leaves the function at once, with the bindings
    // replaced so far still replaced and the later ones still Guile's own.
    for (SCM form = scm_read(port); !SCM_EOF_OBJECT_P(form); form = scm_read(port))
        scm_eval(form, scm_current_module());
}

} // namespace orvex
