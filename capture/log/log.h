// Build log writer and diagnostic output. Every line of the shared build log
// goes through build_log_write; callers decide whether a trace is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace capture {

// ---- build_log.cpp -----------------------------------------------------------

// Value of TOLMARIX_OUTPUT: set at load (empty text when absent) and replaced
// by load_capture_config on every call (null when unset).
extern const char* build_log_path;

// -1: closed (opens on the next append); -2: disabled after a failure;
// 0 or more: the open descriptor.
extern int build_log_fd;

// Pending text of the current line. Lines up to the classic 8196 bytes behave
// exactly as a buffer of that size; longer lines (up to build_log_line_max)
// still reach the file in one write so that concurrent appenders never tear
// them. The pages past the first few are touched only by such long lines.
constexpr std::size_t build_log_classic_bytes = 8196;
constexpr std::size_t build_log_line_max = 4u << 20;  // 4 MiB, twice ARG_MAX
extern std::size_t build_log_len;

void build_log_open();
// 1 when all of text was accepted (buffered or written), 0 when the log is
// disabled or became disabled during this call.
[[nodiscard]] int build_log_write(const char* text);
// Same, for a byte range that may hold NULs (text need not be terminated).
[[nodiscard]] int build_log_write_bytes(const char* text, std::size_t len);
[[nodiscard]] int write_build_log_directly(const char* data, std::size_t length);
[[nodiscard]] int build_log_flush();
// Completes a pending line and closes the descriptor (a kept one included).
void build_log_close();
// Forgets the descriptor and pending text of the current call, closing nothing.
void build_log_reset();
void build_log_disable();

// An intercepted call's bounds: the log state of the call starts afresh (the
// descriptor kept from earlier calls of this process stays for reuse) and
// the call's process id is read once; at the end a pending line is completed
// and the descriptor kept open, close-on-exec, for the next call.
void build_log_begin_call(pid_t known_pid = 0);
void build_log_end_call();
// In a fork child: the parent's call pid no longer applies.
void build_log_after_fork();
// The process id for log lines: the call's, or getpid() outside a call.
[[nodiscard]] pid_t build_log_pid();

// Set once the log showed that the capture this process belongs to has ended
// (the driver took every write permission off it): from then on the process
// leaves no trace of the capture.
extern int capture_over;
// Whether the capture has ended, from the status of the build log: through
// the descriptor the call then writes with (no system call of its own when
// the call logs anyway), else one stat (will_log false and nothing kept).
bool capture_has_ended(bool will_log);

// Set once this process has reported a failed write of the log (the report
// names the cause and the path once per process) or has warned that no
// descriptor was free to open it. Tests clear them.
extern int build_log_failure_reported;
extern int build_log_no_descriptor_warned;

// Test seam: the write(2) the build log uses. Null means the real write.
using write_fn = long (*)(int, const void*, std::size_t);
extern write_fn build_log_write_hook;

// ---- messages.cpp --------------------------------------------------------------

// One write of the whole text to descriptor 2, retried on EINTR and short
// writes. A failing standard error drops the message; it never ends the process.
void write_stderr(const char* text);
void write_stderr_and_log(const char* text);
[[noreturn]] void fatal_error(const char* message);
// The decimal digits of value into the build log (debugging on or off).
void log_int(std::int32_t value);
void write_pid_prefix();
// Appends text to the build log; a log that cannot take it ends the process.
void log_or_abort(const char* text);
void log_command_line(const char* label, char* const* argv);
void log_intercepted_call(const char* name, const char* path, char* const* argv);

// "capture-unix: assertion failed: " expr "\n" to standard error and the log,
// then abort().
[[noreturn]] void check_failed(const char* expr);

// Set while the translator's starting child runs: it shares its caller's
// memory, so it must not end through abort() or exit(), which change the C
// library's and the program's state there (locks, atexit handlers, streams).
extern int in_shared_child;
// abort(), or in that child the same end by SIGABRT with system calls only.
[[noreturn]] void capture_abort();
// The caller's side once that child has exec'd or died: what it may have left
// in the shared memory (log state, the nested-check guard) is reset.
void after_shared_child();

}  // namespace capture

// A failed internal check aborts with the text of its condition.
#define CAPTURE_CHECK(expr) ((expr) ? void(0) : ::capture::check_failed(#expr))
// Same, with the message text given explicitly (the texts the system prints).
#define CAPTURE_CHECK_MSG(expr, text) ((expr) ? void(0) : ::capture::check_failed(text))
