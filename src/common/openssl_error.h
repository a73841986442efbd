// The text of OpenSSL's errors, for messages: what went wrong in the last
// OpenSSL call, as one line. OpenSSL queues its errors per thread; whoever
// calls into OpenSSL clears the queue first (ERR_clear_error) so that a
// failure is told with its own reasons only.
#ifndef VALUE_COMMON_OPENSSL_ERROR_H_
#define VALUE_COMMON_OPENSSL_ERROR_H_

#include <string>

// Takes every error queued for this thread and returns them, oldest first,
// as "library: reason (detail); ..." ("PEM routines: no start line"), or
// "no reason given by OpenSSL" when none is queued. The queue is empty
// afterwards. OpenSSL's texts name files and routines, never key material.
std::string take_openssl_errors();

#endif  // VALUE_COMMON_OPENSSL_ERROR_H_
