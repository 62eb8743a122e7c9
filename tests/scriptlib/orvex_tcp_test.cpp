// TCP through the test host on loopback: a script's connection (made or accepted) carries data
// both ways, through the script's ports and through the host's raw exports.
#include "tests/scriptlib/orvex_host_fixture.h"

namespace {

TEST_F(OrvexHostTest, NoConnectionYetGivesZero)
{
    expect_run({
        {"init", "init"},
        {"tcpread 16", "tcpread 0"},
        {"tcpwrite abc", "tcpwrite 0"},
    });
}

TEST_F(OrvexHostTest, ScriptConnectionCarriesDataBothWaysUntilTheScriptClosesIt)
{
    expect_run({
        {"init", "init"},
        {"tcplisten", "tcplisten"},
        {"eval (define-values (in out) (tcp-connect \"127.0.0.1\" $PORT))", "*"},
        {"peeraccept", "peeraccept"},
        // Host exports on the script's connection.
        {"tcpwrite hello", "tcpwrite 5"},
        {"peerrecv 5", "peerrecv hello"},
        {"peersend world", "peersend"},
        {"tcpread 16", "tcpread 5 world"},
        // Reads never go past the size given (the host's buffer is exactly that size).
        {"peersend 0123456789abcdefghij", "peersend"},
        {"tcpread 7", "tcpread 7 0123456"},
        {"tcpread 64", "tcpread 13 789abcdefghij"},
        // The script's own ports.
        {"peersend line from peer\\n", "peersend"},
        {"eval (read-line in)", "1 line from peer"},
        {"eval (begin (display \"to peer\" out) (flush-output out) 1)", "2 1"},
        {"peerrecv 7", "peerrecv to peer"},
        {"eval (begin (write-char (integer->char 233) out) (force-output out) 2)", "2 2"},
        {"peerrecv 1", "peerrecv \\xe9"},
        // Closed by the script: the exports refuse.
        {"eval (begin (close-port in) (close-port out) 3)", "2 3"},
        {"peerrecv 1", "peerrecv "}, // the peer sees the end of the stream
        {"tcpread 4", "tcpread -1"},
        {"tcpwrite x", "tcpwrite -1"},
    });
}

TEST_F(OrvexHostTest, CurrentConnectionSurvivesTheScriptDroppingItsPortsAndCollections)
{
    expect_run({
        {"init", "init"},
        {"tcplisten", "tcplisten"},
        // The ports are dropped at once, by a thread that has ended since.
        {"eval (join-thread (thread (lambda () (tcp-connect \"127.0.0.1\" $PORT) #t)))", "0 1"},
        {"peeraccept", "peeraccept"},
        {"eval (begin (gc) (gc) (gc) #t)", "0 1"},
        {"tcpwrite hello", "tcpwrite 5"},
        {"peerrecv 5", "peerrecv hello"},
        {"peersend back", "peersend"},
        {"tcpread 4", "tcpread 4 back"},
        {"eval (begin (gc) (gc) (gc) #t)", "0 1"},
        {"tcpwrite again", "tcpwrite 5"},
        {"peerrecv 5", "peerrecv again"},
    });
}

TEST_F(OrvexHostTest, AcceptedConnectionBecomesTheCurrentOne)
{
    expect_run({
        {"init", "init"},
        {"eval (define l (tcp-listen 0 4 #t \"127.0.0.1\"))", "*"},
        {"setport (tcp-listener-port l)", "setport"},
        {"eval (define ain #f)", "*"},
        {"eval (define aout #f)", "*"},
        {"eval (define t (thread (lambda () (call-with-values (lambda () (tcp-accept l)) "
         "(lambda (i o) (set! aout o) (set! ain i))))))", "*"},
        {"peerconnect", "peerconnect"},
        {"waitfor (and ain #t)", "0 1"},
        {"tcpwrite ping", "tcpwrite 4"},
        {"peerrecv 4", "peerrecv ping"},
        {"peersend pong", "peersend"},
        {"tcpread 2", "tcpread 2 po"},
        {"eval (string (read-char ain) (read-char ain))", "1 ng"},
        {"eval (tcp-listener? l)", "0 1"},
        {"eval (tcp-close l)", "*"},
        {"eval (catch #t (lambda () (tcp-accept l)) (lambda (k . a) 'refused))", "0 1"},
        // The peer closes: reads see the end of the stream.
        {"peerclose", "peerclose"},
        {"tcpread 8", "tcpread 0"},
        {"eval (eof-object? (read-char ain))", "0 1"},
    });
}

TEST_F(OrvexHostTest, ConnectFailureIsAnErrorForTheScript)
{
    expect_run({
        {"init", "init"},
        {"eval (eq? 'refused (catch 'system-error (lambda () (tcp-connect \"127.0.0.1\" 1)) (lambda (k . a) 'refused)))",
         "0 1"},
        {"eval (eq? 'wrong-type-arg (catch #t (lambda () (tcp-connect \"127.0.0.1\" 0)) (lambda (k . a) k)))", "0 1"},
        {"tcpread 4", "tcpread 0"},
    });
}

} // namespace
