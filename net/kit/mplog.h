// Logging, deferred reports, message trace and contract checks of the network kit.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstddef>

#ifdef __FILE_NAME__
#define MP_SOURCE __FILE_NAME__
#else
#define MP_SOURCE __FILE__
#endif

enum { MPL_EMERG = 0, MPL_ALERT, MPL_CRIT, MPL_ERR, MPL_WARN, MPL_NOTICE, MPL_INFO, MPL_DEBUG };

// Reports through the logger with the calling source module and line.
#define MPLOG(level, ...) mp_error(MP_SOURCE, __LINE__, (level), __VA_ARGS__)
#define MPLOG_DEFER(level, ...) mp_error_defer(MP_SOURCE, __LINE__, (level), __VA_ARGS__)

// Contract checks: print "<module>:<line>:<kind>:" on standard output and end the process
// with a failure status. Only for internal invariants, never for outside input.
#define MP_PRECONDITION(c) do { if (!(c)) MPContractFail(MP_SOURCE, __LINE__, "Precondition"); } while (0)
#define MP_POSTCONDITION(c) do { if (!(c)) MPContractFail(MP_SOURCE, __LINE__, "Postcondition"); } while (0)
#define MP_INVARIANT(c) do { if (!(c)) MPContractFail(MP_SOURCE, __LINE__, "ModuleInvariant"); } while (0)

[[noreturn]] void MPContractFail(const char* module, int line, const char* kind);
[[noreturn]] void MPAssertFail();

int mp_error_init(const char* program, const char* universe, const char* logfile, int logopts, int filemask);
void mp_error(const char* module, int line, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void mp_verror(const char* module, int line, int level, const char* fmt, va_list ap);
void mp_error_defer(const char* module, int line, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void mp_error_flush();
void mp_error_discard();
[[noreturn]] void mp_error_exit(const char* module, int line, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
[[noreturn]] void mp_error_abort(const char* module, int line, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// The sink: `body` has every "%" doubled.
void MPLogWrite(int level, const char* body);
int MPLogLevelParse(const char* text);
void MPLogTimeStamp(char* buffer, size_t size);
int MPSystemName(char* buffer, size_t size);

void MPLogConfigSet(const char* program, int logopts, const char* universe, const char* logfile);
uint32_t MPLogFileMaskSet(uint32_t mask);
uint32_t MPLogStderrMaskSet(uint32_t mask);
int MPLogOptionsGet();
void MPLogFileOpen(const char* path);
void MPLogFileClose();
void MPLogPrefixSet(const char* text);
void MPLogReconfigure(const char* universe, const char* logfile, int logopts, uint32_t filemask);

// Settings: each takes its text as argv[0] and returns 1.
int MPLogSyslogLevelSetting(const char* const* argv);
int MPLogStderrLevelSetting(const char* const* argv);
int MPLogUniverseSetting(const char* const* argv);
int MPLogFileNameSetting(const char* const* argv);
int MPLogFileSetting(const char* const* argv);
int MPLogTraceFileSetting(const char* const* argv);
int MPLogMsgTraceFileSetting(const char* const* argv);

void mp_msgtrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void mp_msgdump(const void* data, size_t size);
