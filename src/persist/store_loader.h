// Loading a store file's bytes into the value store with several threads.
//
// The result is exactly what store_decoder (store_codec.h) gives for the same
// bytes: the same keys in the same order with the same value bits, the same
// sizes and canonical flag. Only the work is split: the file is read in
// chunks; worker threads decipher each chunk and parse its lines; the calling
// thread applies them to the value store in file order. A line in canonical
// form with one key ("|a|b|c|=v;" as record_line.h renders it, which is what
// nearly every line is) is parsed by a fast path into its key and value;
// every other piece goes through store::apply_record, as store_decoder does.
//
// When check_records is on, every complete line of the plain stream must be
// empty or a well-formed record (record_check.h); at the first one that is
// not, loading stops and reports its number (from 1). What follows the last
// line feed is not checked.
//
// Memory: at most about (threads + 2) chunks are held at once (their bytes
// and their parsed lines), whatever the file's size.
//
// Errors: a read that fails comes back as a failed status naming the step
// and the system's reason. The value store then holds part of the file.
// Like the value store, this belongs to the server thread (the workers only
// parse; they never touch the store).
#ifndef VALUE_PERSIST_STORE_LOADER_H_
#define VALUE_PERSIST_STORE_LOADER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "persist/store_codec.h"

namespace persist {

struct load_options {
  size_t chunk_bytes = size_t{512} << 10;  // > 0
  unsigned threads = 0;                    // worker threads; 0: as many as the machine has, up to 8
  bool check_records = true;
};

struct loaded_store {
  decoded_file file;  // as store_decoder::finish reports it
  uint64_t first_bad_line =
      0;  // with check_records: the first line that is not a record; 0 if none
};

// Applies the first disk_size bytes of fd (read with pread from offset 0) to
// the value store. REQUIRES: key is not empty.
result<loaded_store> load_store(int fd, uint64_t disk_size, std::string_view key,
                                const load_options& options);

}  // namespace persist

#endif  // VALUE_PERSIST_STORE_LOADER_H_
