#pragma once

namespace corvanta {

// Ends the process with `code` once the standard streams are flushed, without running
// destructors or exit handlers. Command bodies run on detached worker threads and may still be
// running (a connect can take minutes): they hold the bridge and the desktop, and the TLS
// library's clean-up at exit would race the threads that used it.
[[noreturn]] void end_process(int code);

}  // namespace corvanta
