// Persistence of the value store in the ciphered store file "db.qeldb" in the
// working directory. The server creates one store_file (store_file.h) for it
// at start and passes it to whatever loads or saves; this header holds what
// comes before that: the cipher key.
#ifndef VALUE_PERSIST_PERSIST_H_
#define VALUE_PERSIST_PERSIST_H_

#include <string>

#include "common/result.h"

namespace persist {

// The cipher key: the bytes of STORE_CIPHER_KEY. A failure when it is absent
// or empty. The key itself never appears in a message.
result<std::string> cipher_key_from_environment();

}  // namespace persist

#endif  // VALUE_PERSIST_PERSIST_H_
