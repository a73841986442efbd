// The evaluator's system-call filter: once installed, the process can still
// compute, allocate memory, read the clock and talk over the descriptors it
// already has, and nothing else. Opening a file or a socket, starting a
// process, signalling or tracing another, and every other call fail with
// EPERM. So even a flaw in the interpreter that let a script run arbitrary
// code would reach neither the store file nor the server.
//
// The filter is built with libseccomp from the names of the allowed calls
// (allowed_system_calls), for whichever architecture this is built for. It is
// inherited by every thread and child and can never be lifted. Stopping and
// continuing the process, or tracing it, does not end it. It is not
// installed in builds with AddressSanitizer, whose leak check at exit needs
// calls the filter refuses.
#ifndef VALUE_EVAL_SYSCALL_FILTER_H_
#define VALUE_EVAL_SYSCALL_FILTER_H_

#include <span>

#include "common/result.h"

namespace eval {

// The system calls the filter allows, by name (some exist on some
// architectures only).
std::span<const char* const> allowed_system_calls();

// True when this build installs the filter at all.
bool syscall_filter_supported();

// Installs the filter on the calling process. A failure if the kernel
// refused it (one built without seccomp); ok without doing anything where
// this build does not support it.
status restrict_system_calls();

}  // namespace eval

#endif  // VALUE_EVAL_SYSCALL_FILTER_H_
