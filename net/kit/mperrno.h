// Per-thread error codes of the network kit.
#pragma once
#include <cstdint>

enum : uint32_t {
    MP_ERR_NONE = 0,
    MP_ERR_INVAL = 1,          // invalid parameter or handle, unknown option, wrong state
    MP_ERR_SYSTEM = 2,         // a system or socket call failed, malformed input
    MP_ERR_NOMEM = 3,
    MP_ERR_NOENT = 4,          // no such object
    MP_ERR_BUSY = 5,
    MP_ERR_EXISTS = 6,
    MP_ERR_NOTSUP = 0xffff,
    MP_ERR_NOCONNACK = 0x10001,
    MP_ERR_OUTOFWINDOW = 0x10002,
    MP_ERR_SESSION = 0x10003,
    MP_ERR_IO_PROTO = 0x30001, // unsupported protocol stack or socket family
    MP_ERR_IO_SETUP = 0x30002, // socket, bind, connect, getsockname, accept or mode switch failed
    MP_ERR_IO_CLOSED = 0x30003,// channel closed, peer disconnected, connect timed out
    MP_ERR_IO_FULL = 0x30004,  // transmit ring full
};

// Reference-counted; the code itself lives in thread-local storage, so it works before the
// first init as well.
int MPErrorInit();
int MPErrorCleanup();
void MPErrorSet(uint32_t code);
uint32_t MPErrorGet();
