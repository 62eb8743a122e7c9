// The library's primitives through the test host: host values, container mount, create and
// unmount, and the module loader over the host's jump table and resources.
#include "tests/scriptlib/orvex_host_fixture.h"

namespace {

// Defines err-text in the script: it runs a thunk and returns its value, or a string if it throws.
// Guile's own errors pass caller, message template and argument list after the key, so (cadr a) is
// a template to format with (caddr a). A throw without a string in that place gives just its key's
// name. A step that uses err-text must come after this one in the same run.
const char* kErrText =
    "eval (define (err-text thunk) (catch #t thunk (lambda (k . a) (if (and (pair? a) (string? (cadr a))) "
    "(apply format #f (cadr a) (caddr a)) (symbol->string k)))))";

// What "res" prints while no module is enabled. It mirrors orvex_resources in orvex_testhost.cpp,
// entry for entry and in the same order, so a change to that table has to be made here too.
const std::string kHostRes = "res 3/101=host-icon 3/102=host-other 6/101=host-string";

TEST_F(OrvexHostTest, AppValuesCopyBetweenStringsAndHostMemory)
{
    // The steps build on one another through the single host buffer. "HELLO!!" has 7 characters
    // but d describes 5, so "hello world" becomes "HELLO world" although the whole string is
    // returned. Writing "ab" then replaces two bytes and leaves "LLO" in place, with no padding or
    // terminator. The wrap descriptor starts 256 bytes below the top of the 64-bit range, so
    // adding 512 overflows to 256 and must be refused as a bad range.
    expect_run({
        {"init", "init"},
        {kErrText, "*"},
        {"buf hello world", "buf"},
        {"desc d 5", "desc"},
        {"eval (app-value->string d)", "1 hello"},
        {"eval (string->app-value d \"HELLO!!\")", "1 HELLO!!"}, // at most the described length
        {"bufget", "bufget HELLO world"},
        {"eval (string->app-value d \"ab\")", "1 ab"},
        {"bufget", "bufget abLLO world"},
        // The byte 0xe9 goes to host memory (bufget below); the string returned comes back in UTF-8.
        {"eval (string->app-value d (string (integer->char 233)))", "1 \\xc3\\xa9"},
        {"eval (char->integer (string-ref (app-value->string d) 0))", "2 233"},
        {"desc z 0", "desc"},
        {"eval (app-value->string z)", "0 0"},
        {"eval (string->app-value z \"x\")", "0 0"},
        {"bufget", "bufget \\xe9bLLO world"},
        // Descriptors are checked before any memory is touched.
        {"eval (err-text (lambda () (app-value->string \"short\")))",
         "1 Wrong type argument in position 1 (expecting app-value descriptor): \"short\""},
        {"eval (err-text (lambda () (app-value->string 5)))",
         "1 Wrong type argument in position 1 (expecting string): 5"},
        {"eval (err-text (lambda () (string->app-value d 5)))",
         "1 Wrong type argument in position 2 (expecting string): 5"},
        {"desc neg -1", "desc"},
        {"eval (err-text (lambda () (app-value->string neg)))", "1 app-value descriptor: negative length"},
        {"descat wrap ffffffffffffff00 512", "descat"},
        {"eval (err-text (lambda () (app-value->string wrap)))", "1 app-value descriptor: bad address range"},
        {"descat null 0 4", "descat"},
        {"eval (err-text (lambda () (string->app-value null \"abcd\")))", "1 app-value descriptor: bad address range"},
        // An unmapped address is an error, not a crash of the host.
        {"descat bad 10 8", "descat"},
        {"eval (err-text (lambda () (app-value->string bad)))", "1 app-value->string: host memory cannot be read"},
        {"eval (err-text (lambda () (string->app-value bad \"x\")))",
         "1 string->app-value: host memory cannot be written"},
        {"bufget", "bufget \\xe9bLLO world"},
    });
}

// Without the checked copy both primitives must raise an error and not fall back to touching the
// memory directly. The valid descriptor d and the unmapped one bad therefore give the same
// message, and the buffer still reads "hello world" after the refused write.
TEST_F(OrvexHostTest, AppValuesAreRefusedWhenTheCheckedCopyIsNotAvailable)
{
    library = "libOrvexlib_testhooks.so"; // lets the host refuse the library's checked copy
    // EPERM is what a system call gives when it is forbidden, ENOSYS when the kernel does not
    // offer it. Both have to be told apart from a bad address, which has its own message in the
    // test above.
    for (std::string err : {"EPERM", "ENOSYS"}) {
        SCOPED_TRACE(err);
        expect_run({
            {"init", "init"},
            {kErrText, "*"},
            {"buf hello world", "buf"},
            {"desc d 5", "desc"},
            {"descat bad 10 8", "descat"},
            {"refusecopy " + err, "refusecopy " + err},
            {"eval (err-text (lambda () (app-value->string d)))",
             "1 app-value->string: checked copies from host memory are not available"},
            {"eval (err-text (lambda () (string->app-value d \"HELLO\")))",
             "1 string->app-value: checked copies into host memory are not available"},
            {"eval (err-text (lambda () (app-value->string bad)))",
             "1 app-value->string: checked copies from host memory are not available"},
            {"eval (err-text (lambda () (string->app-value bad \"x\")))",
             "1 string->app-value: checked copies into host memory are not available"},
            {"bufget", "bufget hello world"},
            {"refusecopy off", "refusecopy off"},
            {"eval (app-value->string d)", "1 hello"},
        });
    }
}

TEST_F(OrvexHostTest, ContainerPrimitives)
{
    // A result of "0 1" is true and "0 0" is false. Creating a container also makes it the current
    // one: "/f" is written right after each create, and p.bin and q.bin end up with different text
    // under the same name. Creating an existing file or a name without an extension gives false.
    // Unmounting before an application is known is an error, while a second unmount later on is
    // merely false. mount-cfs takes a bare name here, mountpath a full path, and 0 is its success.
    expect_run({
        {"init", "init"},
        {kErrText, "*"},
        {"eval (err-text (lambda () (umount-cfs)))",
         "1 Wrong type (expecting Not Find Application): #f"},
        {"eval (create-cfs \"" + dir + "/p.bin\")", "0 1"},
        {"eval (create-cfs \"" + dir + "/p.bin\")", "0 0"},
        {"eval (create-cfs \"noext\")", "0 0"},
        {"eval (call-with-output-file \"/f\" (lambda (p) (display \"in p\" p)))", "*"},
        {"eval (create-cfs \"" + dir + "/q.bin\")", "0 1"},
        {"eval (call-with-output-file \"/f\" (lambda (p) (display \"in q\" p)))", "*"},
        {"eval (mount-cfs \"p.bin\")", "0 1"},
        {"eval (call-with-input-file \"/f\" read-line)", "1 in p"},
        {"eval (mount-cfs \"q.bin\")", "0 1"},
        {"eval (call-with-input-file \"/f\" read-line)", "1 in q"},
        {"eval (err-text (lambda () (mount-cfs \"nobody\")))",
         "1 Wrong type argument in position 1 (expecting Not Find Application): \"nobody\""},
        {"eval (err-text (lambda () (mount-cfs 5)))", "1 Wrong type argument in position 1 (expecting string): 5"},
        {"eval (err-text (lambda () (create-cfs 5)))", "1 Wrong type argument in position 1 (expecting string): 5"},
        {"eval (umount-cfs)", "0 1"},
        {"eval (umount-cfs)", "0 0"},
        {"mountpath " + dir + "/p.bin", "mountpath 0"},
        {"eval (call-with-input-file \"/f\" read-line)", "1 in p"},
    });
}

// Builds the script calls for the module tests. A module function is passed as a pair (slot .
// offset), with the offset as decimal text ready to be pasted into an expression. Once swapped in,
// "jt" shows which function a slot holds: 1001 for a1, 1002 for a2 and 2001 for b1, against 100
// plus the slot number for the host's own.
class OrvexModuleTest : public OrvexHostTest {
protected:
    std::string a1 = std::to_string(offset("orvexmod_a.so", "mod_a_one"));
    std::string a2 = std::to_string(offset("orvexmod_a.so", "mod_a_two"));
    // Goes with slot -1, which is no table entry but marks the routine to run when the module is
    // disabled. The "disables" command shows how often that has happened.
    std::string ad = std::to_string(offset("orvexmod_a.so", "mod_a_disable"));
    std::string b1 = std::to_string(offset("orvexmod_b.so", "mod_b_one"));

    // The pairs come without the outer parentheses, which are added here together with the quote.
    // An argument of "(3 . 64)" ends up as '((3 . 64)), a list of one pair.
    static std::string enable(const std::string& mod, const std::string& pairs,
                              const std::string& app = "orvex_testhost.bin")
    {
        return "eval (enable-orvexmod \"" + mod + "\" \"" + app + "\" '(" + pairs + "))";
    }
    static std::string disable(const std::string& mod, const std::string& app = "orvex_testhost.bin")
    {
        return "eval (disable-orvexmod \"" + mod + "\" \"" + app + "\")";
    }
    // Takes one complete expression and delays it in a thunk, so that an error is raised inside
    // err-text and comes back as text. The run needs the kErrText step first.
    static std::string err(const std::string& expr) { return "eval (err-text (lambda () " + expr + "))"; }
};

TEST_F(OrvexModuleTest, EnableSwapsJumpTableEntriesAndResourcesAndDisableRestoresThem)
{
    // "main" hands the host's jump table to the library, which the swaps depend on. Modules stack:
    // slot 3 goes from 103 to 1001 with a, to 2001 with b, back to 1001 when b is disabled and to
    // 103 after a. Disabling b leaves the count at 0 because b was enabled without a -1 pair. Slot
    // 6 is given twice in one call and goes from 106 through 1001 to 1002, so disabling must bring
    // back 106 and not the 1001 in between.
    expect_run({
        {"main /none.scm orvex_testhost.bin", "main 0"},
        {"jt 3", "jt 3 103"},
        {enable("orvexmod_a.so", "(3 . " + a1 + ") (5 . " + a2 + ") (-1 . " + ad + ")"), "0 1"},
        {"jt 3", "jt 3 1001"},
        {"jt 5", "jt 5 1002"},
        {"jt 4", "jt 4 104"},
        {"res", "res 3/101=mod-a-icon 3/102=host-other 6/101=host-string"},
        // Enabling the same name again changes nothing.
        {enable("orvexmod_a.so", "(4 . " + a1 + ")"), "0 1"},
        {"jt 4", "jt 4 104"},
        {enable("orvexmod_b.so", "(4 . " + b1 + ") (3 . " + b1 + ")"), "0 1"},
        {"jt 4", "jt 4 2001"},
        {"jt 3", "jt 3 2001"},
        {"res", "res 3/101=mod-b-icon 3/102=mod-b-other 6/101=host-string"},
        {disable("orvexmod_b.so"), "0 1"},
        {"jt 4", "jt 4 104"},
        {"jt 3", "jt 3 1001"},
        {"res", "res 3/101=mod-a-icon 3/102=host-other 6/101=host-string"},
        {"disables", "disables 0"},
        {disable("orvexmod_a.so"), "0 1"},
        {"jt 3", "jt 3 103"},
        {"jt 5", "jt 5 105"},
        {"disables", "disables 1"},
        {"res", kHostRes},
        // Not enabled: nothing happens.
        {disable("orvexmod_a.so"), "0 1"},
        {"disables", "disables 1"},
        // The same slot twice: disable restores the original entry.
        {enable("orvexmod_a.so", "(6 . " + a1 + ") (6 . " + a2 + ")"), "0 1"},
        {"jt 6", "jt 6 1002"},
        {disable("orvexmod_a.so"), "0 1"},
        {"jt 6", "jt 6 106"},
    });
}

TEST_F(OrvexModuleTest, ModuleErrors)
{
    std::string abs = bin("orvexmod_a.so");
    // A refused call must leave nothing behind. Slot 2 still gives 102 after the failed load, and
    // the same name works once the file has been copied there. The table has 8 slots, so 7 is the
    // last valid one and 8 is refused. The enable with slot 7 that follows proves that the refusal
    // did not count as enabling: an enabled name is skipped, and the slot would have stayed at
    // 107. A module is disabled under the name that enabled it, here also the full path.
    expect_run({
        {"main /none.scm orvex_testhost.bin", "main 0"},
        {kErrText, "*"},
        {err("(enable-orvexmod \"missing.so\" \"orvex_testhost.bin\" '((2 . " + a1 + ")))"),
         "1 Wrong type argument in position 1 (expecting Can Not Open DLL): \"missing.so\""},
        {"jt 2", "jt 2 102"},
        // The next attempt loads it again.
        {"copy " + dir + "/orvexmod_a.so " + dir + "/missing.so", "copy"},
        {enable("missing.so", "(2 . " + a1 + ")"), "0 1"},
        {"jt 2", "jt 2 1001"},
        {disable("missing.so"), "0 1"},
        {"jt 2", "jt 2 102"},
        // A name that is not a full path must not leave the application's folder.
        {err("(enable-orvexmod \"../orvexmod_a.so\" \"orvex_testhost.bin\" '())"),
         "1 Wrong type argument in position 1 (expecting Can Not Open DLL): \"../orvexmod_a.so\""},
        {err("(enable-orvexmod \"sub/../../orvexmod_a.so\" \"orvex_testhost.bin\" '())"),
         "1 Wrong type argument in position 1 (expecting Can Not Open DLL): \"sub/../../orvexmod_a.so\""},
        // A full path is loaded as given.
        {enable(abs, "(4 . " + a1 + ")"), "0 1"},
        {"jt 4", "jt 4 1001"},
        {disable(abs), "0 1"},
        {"jt 4", "jt 4 104"},
        {err("(enable-orvexmod \"orvexmod_a.so\" \"nobody\" '())"),
         "1 Wrong type argument in position 2 (expecting Not Find Application): \"nobody\""},
        {err("(enable-orvexmod 1 \"x\" '())"), "1 Wrong type argument in position 1 (expecting string): 1"},
        {err("(enable-orvexmod \"a\" 2 '())"), "1 Wrong type argument in position 2 (expecting string): 2"},
        {err("(enable-orvexmod \"a\" \"x\" 5)"), "1 Wrong type argument in position 3 (expecting proper list): 5"},
        {err("(enable-orvexmod \"orvexmod_a.so\" \"orvex_testhost.bin\" '(1 2))"),
         "1 Wrong type argument in position 3 (expecting proper list): (1 2)"},
        {err("(enable-orvexmod \"orvexmod_a.so\" \"orvex_testhost.bin\" '((3 . x)))"),
         "1 Wrong type argument in position 3 (expecting proper list): ((3 . x))"},
        {err("(disable-orvexmod 1 \"x\")"), "1 Wrong type argument in position 1 (expecting string): 1"},
        {err("(disable-orvexmod \"a\" 2)"), "1 Wrong type argument in position 2 (expecting string): 2"},
        // A slot beyond the host's table is refused before anything is loaded.
        {err("(enable-orvexmod \"orvexmod_a.so\" \"orvex_testhost.bin\" '((8 . " + a1 + ")))"),
         "1 Argument 3 out of range: 8"},
        {enable("orvexmod_a.so", "(7 . " + a1 + ")"), "0 1"},
        {"jt 7", "jt 7 1001"},
        {disable("orvexmod_a.so"), "0 1"},
        {"jt 7", "jt 7 107"},
        {"res", kHostRes},
    });
}

TEST_F(OrvexModuleTest, ApplicationsWithoutJumpTableSwapNoSlotButGetTheDisableRoutine)
{
    // "init" passes no jump table, unlike "main", so the pair for slot 3 has nowhere to go. The jt
    // command reads the host's own table and still finds 103. Resources are swapped and restored
    // all the same, and the -1 routine runs once on disable.
    expect_run({
        {"init", "init"},
        {"create " + dir + "/p.bin", "create 0"},
        {enable("orvexmod_a.so", "(3 . " + a1 + ") (-1 . " + ad + ")", "p.bin"), "0 1"},
        {"jt 3", "jt 3 103"},
        {"res", "res 3/101=mod-a-icon 3/102=host-other 6/101=host-string"},
        {disable("orvexmod_a.so", "p.bin"), "0 1"},
        {"disables", "disables 1"},
        {"res", kHostRes},
    });
}

} // namespace
