;;; Conformance of scripts: the same SRFI-64 suite runs under native Guile in an empty folder and
;;; through an Orvexlib host from a mounted container; both must agree on every count. Relative
;;; file names are the folder's files natively and the container's files through the host.
(use-modules (srfi srfi-64) (ice-9 rdelim) (ice-9 ftw) (ice-9 control) (rnrs io ports))

(define conformance-counts #f)
(test-runner-factory
 (lambda ()
   (let ((r (test-runner-simple)))
     (test-runner-on-final!
      r
      (lambda (r)
        (set! conformance-counts
              (list (test-runner-pass-count r) (test-runner-fail-count r)
                    (test-runner-xpass-count r) (test-runner-xfail-count r)
                    (test-runner-skip-count r)))))
     r)))

(define (slurp name) (call-with-input-file name (lambda (p) (read-string p))))
(define (spit name text) (call-with-output-file name (lambda (p) (display text p))))

(test-begin "orvexlib-conformance")

(test-group "core"
  (test-equal 6 (apply + '(1 2 3)))
  (test-equal '(3 2 1) (reverse '(1 2 3)))
  (test-equal "abc" (string-append "a" "bc"))
  (test-equal 120 (let loop ((n 5) (acc 1)) (if (zero? n) acc (loop (- n 1) (* acc n)))))
  (test-equal '(1 4 9) (map (lambda (x) (* x x)) '(1 2 3)))
  ;; An escape: a full call/cc copies the C stack, which the address sanitizer of the test build
  ;; reports as a read of its red zones.
  (test-eqv 7 (call/ec (lambda (k) (+ 1 (k 7)))))
  (test-equal '(2 3) (call-with-values (lambda () (values 2 3)) list))
  (test-error 'wrong-type-arg (car 1))
  (test-equal 1267650600228229401496703205376 (expt 2 100))
  (test-approximate 1.4142 (sqrt 2) 0.0001)
  (test-equal "#(1 \"a\" #\\b)" (object->string (vector 1 "a" #\b))))

(test-group "strings"
  ;; The file is UTF-8: "héllo λ" is seven characters.
  (test-equal 7 (string-length "héllo λ"))
  (test-equal 955 (char->integer #\λ))
  (test-equal "HÉLLO" (string-upcase "héllo"))
  (test-equal '("a" "b" "c") (string-split "a,b,c" #\,)))

(test-group "files"
  (spit "conf-a.txt" "first line\nsecond line\n")
  (test-assert (file-exists? "conf-a.txt"))
  (test-equal "first line" (call-with-input-file "conf-a.txt" read-line))
  (test-equal 23 (stat:size (stat "conf-a.txt")))
  (test-eq 'regular (stat:type (stat "conf-a.txt")))
  (test-assert (access? "conf-a.txt" R_OK))
  (let ((p (open-file "conf-a.txt" "a"))) (display "third line\n" p) (close-port p))
  (test-equal "first line\nsecond line\nthird line\n" (slurp "conf-a.txt"))
  (copy-file "conf-a.txt" "conf-b.txt")
  (test-equal (slurp "conf-a.txt") (slurp "conf-b.txt"))
  (rename-file "conf-b.txt" "conf-c.txt")
  (test-assert (not (file-exists? "conf-b.txt")))
  (test-assert (file-exists? "conf-c.txt"))
  (delete-file "conf-c.txt")
  (test-assert (not (file-exists? "conf-c.txt")))
  (test-error 'system-error (open-input-file "conf-missing.txt"))
  (test-equal #f (stat "conf-missing.txt" #f)))

(test-group "folders"
  (mkdir "conf-dir")
  (test-assert (file-is-directory? "conf-dir"))
  (spit "conf-dir/one" "1")
  (spit "conf-dir/two" "2")
  (test-equal '("." ".." "one" "two") (scandir "conf-dir"))
  (test-equal '("." ".." "one" "two")
              (let ((d (opendir "conf-dir")))
                (let loop ((acc '()))
                  (let ((n (readdir d)))
                    (if (eof-object? n)
                        (begin (closedir d) (sort acc string<?))
                        (loop (cons n acc)))))))
  (delete-file "conf-dir/one")
  (delete-file "conf-dir/two")
  (rmdir "conf-dir")
  (test-assert (not (file-exists? "conf-dir"))))

(test-group "ports"
  (let ((p (open-file "conf-rw.txt" "w+")))
    (display "hello world" p)
    (seek p 0 SEEK_SET)
    (test-equal "hello world" (read-line p))
    (seek p 6 SEEK_SET)
    (display "WORLD" p)
    (seek p 0 SEEK_SET)
    (test-equal "hello WORLD" (read-line p))
    (close-port p))
  (let ((p (open-file-output-port "conf-bytes")))
    (put-bytevector p #vu8(0 1 2 250 255))
    (close-port p))
  (test-equal #vu8(0 1 2 250 255) (call-with-port (open-file-input-port "conf-bytes") get-bytevector-all))
  (test-equal 5 (stat:size (stat "conf-bytes"))))

(test-group "modules"
  (mkdir "conf-lib")
  (spit "conf-lib/conf-mod.scm"
        "(define-module (conf-mod) #:export (triple))\n(define (triple x) (* 3 x))\n(define hidden 1)\n")
  (spit "conf-plain.scm" "(define conf-plain-value 'plain)\n")
  ;; load takes a relative name from the loading file's folder; the working folder is named here.
  (load (in-vicinity (getcwd) "conf-plain.scm"))
  (test-eq 'plain conf-plain-value)
  (add-to-load-path (in-vicinity (getcwd) "conf-lib"))
  (test-equal 12 ((module-ref (resolve-interface '(conf-mod)) 'triple) 4))
  (test-assert (not (module-defined? (current-module) 'hidden)))
  (test-equal '(srfi srfi-1) (module-name (resolve-interface '(srfi srfi-1)))))

(test-end "orvexlib-conformance")
