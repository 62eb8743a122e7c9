// The script host's C interface, exported by libOrvexlib.so next to the container calls (cfs.h).
// A host either lets the library run scripts on its own Scheme thread (orvex_main) or uses the
// interpreter directly (init_scheme, then LoadNewScript and OrvexEvalString). Scheme code always
// runs on library threads; host threads only wait for the results. Once the interpreter has
// started, the library stays loaded for the life of the process.
#pragma once
#include <stdint.h>

#include "scriptlib/cfs.h"

// The host's jump table: `count` entries, each the address that calling through it reaches. The
// module loader replaces and restores whole entries with atomic stores.
typedef struct OrvexJumpTable {
    uint64_t count;
    void* entry[];
} OrvexJumpTable;

// A host or module resource. Hosts and modules export a table of these named "orvex_resources",
// ended by an entry whose data is NULL. Enabling a module points the host's entries at the
// module's data for every key ((type & 0xff) << 24 | id) both have; disabling restores them. The
// host's table must be writable.
typedef struct OrvexResource {
    uint32_t type;
    uint32_t id;
    const void* data;
    uint32_t size;
} OrvexResource;

// The app-value descriptor: the first 12 characters of a Scheme string, as bytes.
enum { ORVEX_APP_VALUE_BYTES = 12 }; // u64 address, i32 length (little-endian)

// OrvexEvalString result kinds.
enum { ORVEX_KIND_OTHER = 0, ORVEX_KIND_STRING = 1, ORVEX_KIND_FIXNUM = 2 };

// Starts the Scheme thread on the first call (returning once the first script has loaded), then
// queues one script per call. A new application name switches containers first, and the call
// returns once that switch is done (after the scripts queued before it have loaded). Always 0.
CFS_API int orvex_main(const char* script_path, const char* app_name, OrvexJumpTable* jump_table);
// Starts the interpreter for a host that loads and evaluates through the calls below.
CFS_API void init_scheme(void);
// Loads a script (from the mounted container, else the host's files). Always 0.
CFS_API int LoadNewScript(const char* path);
// Evaluates one expression. kind 1: the result is a pointer to a copy of the string, valid until
// this thread's next call; kind 2: the fixnum; kind 0: 0 for #f or an error, 1 otherwise.
CFS_API intptr_t OrvexEvalString(const char* expression, int* kind);
// Mounts the container of an application file ("app.exe" gives "app_exe.vfs"): 0 done, 1 bad
// path, 2 unusable container header, 3 other mount failure.
CFS_API int CFSMountWithPath(const char* app_path);
// Creates and mounts an application's container: 0 done, 1 bad path, 2 cannot create, 3 created
// but not mounted.
CFS_API int CreateCFS(const char* app_path);
// Raw data on the TCP connection a script opened or accepted last: bytes moved, 0 when there is
// none (or the peer closed, for reads), -1 on an error or once the script closed it.
CFS_API int tcp_write_data(const void* data, int length);
CFS_API int tcp_read_data(void* buffer, int size);
