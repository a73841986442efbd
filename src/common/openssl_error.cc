/*
 * Drains the calling thread's OpenSSL error queue into one line: each pass removes the oldest
 * entry, and a zero code means the queue is empty.
 */
#include "common/openssl_error.h"

#include <openssl/err.h>

std::string take_openssl_errors() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long error;
       (error = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    if (!text.empty()) text += "; ";
    const char* library = ERR_lib_error_string(error);
    const char* reason = ERR_reason_error_string(error);
    if (library != nullptr) text += std::string(library) + ": ";
    text += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(error));
    // The data is printable text only when ERR_TXT_STRING is set.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      text += std::string(" (") + data + ")";
    }
  }
  return text.empty() ? "no reason given by OpenSSL" : text;
}
