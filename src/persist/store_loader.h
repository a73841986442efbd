// Loading a store file's bytes into the value store with several threads.
//
// The result is exactly what store_decoder (store_codec.h) gives for the same
// bytes: the same keys in the same order with the same value bits, the same
// sizes, lines, tail, canonical flag and record check verdict. Only the work
// is split: the file is read in chunks; worker threads decipher each chunk
// and parse its lines; the calling thread applies them to the value store in
// file order, each line whole (line_reader, store_codec.h). A line in
// canonical form with one key ("|a|b|c|=v;" as record_line.h renders it,
// which is what nearly every line is) is parsed by a fast path into its key
// and value; every other line goes through store::apply_record, as
// store_decoder does.
//
// The record check (record_check.h) runs over every line: first_bad_line is
// the number (from 1) of the first line that is not empty or a well-formed
// record, or 0. With stop_at_bad_line, loading stops there (the server then
// refuses the file, and the value store holds part of it); without, it goes
// on and applies what the record parser reads (a loose load).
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
  unsigned threads = 0;  // worker threads; 0: one per processor this process may use, up to 8
  bool stop_at_bad_line = true;
};

// Applies the first disk_size bytes of fd (read with pread from offset 0) to
// the value store; what store_decoder::finish would report (after a stop at
// a bad line: its number, the rest as far as loading went).
// REQUIRES: key is not empty.
result<decoded_file> load_store(int fd, uint64_t disk_size, std::string_view key,
                                const load_options& options);

}  // namespace persist

#endif  // VALUE_PERSIST_STORE_LOADER_H_
