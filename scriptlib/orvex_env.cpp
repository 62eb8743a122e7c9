// The scripts' environment: the module "(orvex user)" over Guile with the library's primitives,
// the file bridge and the scripts' thread and TCP procedures; the load handler; the
// standard output port that feeds the plain debug hook.
#include "scriptlib/cfs_internal.h"
#include "scriptlib/orvex_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace orvex {

namespace {

SCM g_module = SCM_BOOL_F;
// The procedures the host's loads and evaluations run through, fixed at start-up so that a
// script redefining the names does not change them.
SCM g_limited = SCM_BOOL_F;
SCM g_load = SCM_BOOL_F;
SCM g_eval = SCM_BOOL_F;
SCM g_stdout = SCM_BOOL_F;
scm_t_port_type* g_stdout_type = nullptr;

// Procedures written in Scheme over the primitives defined in C.
const char kPrelude[] = R"scm(
(define (%orvex-with-port p proc)
  (call-with-values (lambda () (proc p))
    (lambda vals (close-port p) (apply values vals))))

(define (open-input-file path . mode)
  (apply %orvex-open-input "open-input-file" path mode))
(define (call-with-input-file path proc . mode)
  (%orvex-with-port (apply %orvex-open-input "call-with-input-file" path mode) proc))
(define (with-input-from-file path thunk . mode)
  (%orvex-with-port (apply %orvex-open-input "with-input-from-file" path mode)
                    (lambda (p) (with-input-from-port p thunk))))
(define (open-output-file path . mode)
  (apply %orvex-open-output "open-output-file" path mode))
(define (call-with-output-file path proc . mode)
  (%orvex-with-port (apply %orvex-open-output "call-with-output-file" path mode) proc))
(define (with-output-to-file path thunk . mode)
  (%orvex-with-port (apply %orvex-open-output "with-output-to-file" path mode)
                    (lambda (p) (with-output-to-port p thunk))))

(define (%orvex-limited proc . args)
  (%orvex-call-with-stack-limit
    (lambda () (apply proc args))
    (lambda () (scm-error 'stack-overflow #f "script stack limit exceeded" '() #f))))

;; A new thread's first steps use only these captured procedures: it resolves no name in the
;; module before the script's own code runs. Without a handler of the script's, what ends the
;; thread (an error, exit) goes to the debug hook, never to the host's standard error; the
;; thread's value is then #f.
(define call-with-new-thread
  (let ((spawn (@ (ice-9 threads) call-with-new-thread))
        (startup-wait %orvex-startup-wait)
        (limited %orvex-limited)
        (report %orvex-report-thread-end))
    (lambda (thunk . handler)
      (apply spawn
             (if (null? handler)
                 (lambda ()
                   (startup-wait)
                   (catch #t (lambda () (limited thunk)) (lambda (key . args) (report key args) #f)))
                 (lambda () (startup-wait) (limited thunk)))
             handler))))
(define (thread thunk) (call-with-new-thread thunk))
(define-syntax-rule (make-thread proc arg ...)
  (call-with-new-thread (lambda () (proc arg ...))))
(define-syntax-rule (begin-thread e0 e ...)
  (call-with-new-thread (lambda () e0 e ...)))

(define (flush-output . port) (apply force-output port))

;; load as Guile's: each datum evaluated in the current module (a define-module in the file
;; takes effect for the rest of it), the module in use before restored afterwards.
(define (load path) (%orvex-load-file "load" path))
;; The host's loads start in this module, whatever a script later binds to the names.
(define %orvex-host-load
  (let ((load-file %orvex-load-file) (scripts (current-module)))
    (lambda (path)
      (save-module-excursion
        (lambda ()
          (set-current-module scripts)
          (load-file "load" path))))))

(define-record-type <tcp-listener>
  (%make-tcp-listener fd)
  tcp-listener?
  (fd %tcp-listener-fd %set-tcp-listener-fd!))
(define* (tcp-listen port #:optional (max-allow-wait 4) reuse? (hostname #f))
  (%make-tcp-listener (%tcp-listen port max-allow-wait reuse? hostname)))
(define (tcp-connect host port)
  (let ((p (%tcp-connect host port)))
    (values (car p) (cdr p))))
(define (%tcp-open-fd who l)
  (or (%tcp-listener-fd l) (error (string-append who ": listener is closed"))))
(define (tcp-accept l)
  (let ((p (%tcp-accept (%tcp-open-fd "tcp-accept" l))))
    (values (car p) (cdr p))))
(define (tcp-close l)
  (let ((fd (%tcp-listener-fd l)))
    (when fd
      (%set-tcp-listener-fd! l #f)
      (%tcp-close-fd fd))))
(define (tcp-listener-port l)
  (%tcp-local-port (%tcp-open-fd "tcp-listener-port" l)))
)scm";

SCM scm_startup_wait()
{
    startup_wait();
    return SCM_UNSPECIFIED;
}

SCM scm_report_thread_end(SCM key, SCM args)
{
    if (!debug_enabled())
        return SCM_UNSPECIFIED;
    if (scm_is_eq(key, scm_from_latin1_symbol("quit"))) {
        char* status = scm_to_utf8_string(scm_object_to_string(args, SCM_UNDEFINED));
        debug_fmt("Orvexlib: script thread ended by exit %s\n", status);
        std::free(status);
    } else {
        char text[1024];
        describe_error(key, args, text, sizeof text);
        debug_fmt("Orvexlib: script thread ended: %s\n", text);
    }
    return SCM_UNSPECIFIED;
}

SCM scm_call_with_stack_limit(SCM thunk, SCM handler)
{
    return scm_call_with_stack_overflow_handler(scm_from_size_t(kStackLimitWords), thunk, handler);
}

// Guile's module tables are not safe to grow while another thread looks a name up: a definition
// that grows the table can make a concurrent lookup of a bound name miss ("Unbound variable").
// The scripts' module starts with room for kModuleNames names, so a script's threads never see
// it grow until the script has defined that many.
constexpr int kModuleNames = 28099;

// Two definitions that grow a module's table at once lose names for good (each rehashes the
// same buckets). Every change of a module's table (a new binding, one removed) goes through one
// lock: Guile's module procedures are replaced in place, so its own definitions (the evaluator's
// and compiled code's, through module-make-local-var!) take it too. Lookups take no lock.
const char kModuleLock[] = R"scm(
(let ((lock (make-recursive-mutex)))
  (for-each
    (lambda (name)
      (let* ((var (module-variable the-root-module name))
             (native (variable-ref var))
             (locked (lambda args (with-mutex lock (apply native args)))))
        (set-procedure-property! locked 'name name)
        (variable-set! var locked)))
    '(module-add! module-remove! module-make-local-var! module-ensure-local-variable!
      module-define! module-clear!)))
)scm";

void init_module(void*)
{
    scm_call_1(scm_c_eval_string("(lambda (size)"
                                 "  (let ((old (module-obarray (current-module)))"
                                 "        (room (make-hash-table size)))"
                                 "    (hash-for-each (lambda (k v) (hashq-set! room k v)) old)"
                                 "    (set-module-obarray! (current-module) room)))"),
               scm_from_int(kModuleNames));
    scm_c_use_module("ice-9 threads");
    scm_c_use_module("ice-9 rdelim");
    scm_c_use_module("srfi srfi-9");
    scm_c_eval_string(kModuleLock);
    install_primitives();
    install_bridge();
    install_tcp();
    scm_c_define_gsubr("%orvex-startup-wait", 0, 0, 0, reinterpret_cast<scm_t_subr>(scm_startup_wait));
    scm_c_define_gsubr("%orvex-report-thread-end", 2, 0, 0, reinterpret_cast<scm_t_subr>(scm_report_thread_end));
    scm_c_define_gsubr("%orvex-call-with-stack-limit", 2, 0, 0,
                       reinterpret_cast<scm_t_subr>(scm_call_with_stack_limit));
    SCM port = scm_open_input_string(scm_from_latin1_string(kPrelude));
    for (SCM form = scm_read(port); !SCM_EOF_OBJECT_P(form); form = scm_read(port))
        scm_eval(form, scm_current_module());
    g_limited = scm_gc_protect_object(scm_variable_ref(scm_c_lookup("%orvex-limited")));
    g_load = scm_gc_protect_object(scm_variable_ref(scm_c_lookup("%orvex-host-load")));
    g_eval = scm_gc_protect_object(scm_c_public_ref("guile", "eval"));
}

size_t stdout_write(SCM, SCM src, size_t start, size_t count)
{
    const char* p = reinterpret_cast<const char*>(SCM_BYTEVECTOR_CONTENTS(src)) + start;
    char chunk[513];
    for (size_t done = 0; done < count;) {
        size_t n = count - done < 512 ? count - done : 512;
        std::memcpy(chunk, p + done, n);
        chunk[n] = 0;
        debug_text(chunk);
        done += n;
    }
    return count;
}

} // namespace

SCM env_module()
{
    return g_module;
}

SCM stdout_port()
{
    return g_stdout;
}

SCM load_limited(SCM path)
{
    return scm_call_2(g_limited, g_load, path);
}

SCM eval_limited(SCM form)
{
    return scm_call_3(g_limited, g_eval, form, g_module);
}

void env_build()
{
    g_stdout_type = scm_make_port_type(const_cast<char*>("orvex-stdout"), nullptr, stdout_write);
    g_stdout = scm_c_make_port_with_encoding(g_stdout_type, SCM_WRTNG | SCM_BUFLINE,
                                             scm_from_latin1_symbol("ISO-8859-1"),
                                             scm_from_latin1_symbol("substitute"), 0);
    scm_gc_protect_object(g_stdout);
    g_module = scm_c_define_module("orvex user", init_module, nullptr);
    scm_gc_protect_object(g_module);
}

void describe_error(SCM key, SCM args, char* out, size_t cap)
{
    struct Data {
        SCM key, args;
    } d{key, args};
    auto body = [](void* p) -> SCM {
        auto* dd = static_cast<Data*>(p);
        SCM port = scm_open_output_string();
        scm_call_4(scm_c_public_ref("guile", "print-exception"), port, SCM_BOOL_F, dd->key, dd->args);
        return scm_get_output_string(port);
    };
    auto fail = [](void*, SCM, SCM) -> SCM { return SCM_BOOL_F; };
    SCM text = scm_c_catch(SCM_BOOL_T, body, &d, fail, nullptr, nullptr, nullptr);
    size_t n = 0;
    char* s = scm_is_string(text) ? scm_to_stringn(text, &n, "ISO-8859-1", SCM_FAILED_CONVERSION_QUESTION_MARK)
                                  : nullptr;
    std::snprintf(out, cap, "%.*s", s ? int(n) : 0, s ? s : "");
    std::free(s);
}

} // namespace orvex
