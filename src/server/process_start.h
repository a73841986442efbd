// Process set-up that comes before anything else in main, for the server and
// for the evaluator it executes again: whatever state the process was started
// in, what follows can rely on it.
//
// Both functions act on the process as a whole and are meant to be called
// once, from the one thread that exists at that point.
#ifndef VALUE_SERVER_PROCESS_START_H_
#define VALUE_SERVER_PROCESS_START_H_

namespace server {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. A
// process started with one of them closed would otherwise hand that number
// to its first socket or file, and the console marks or messages meant for
// standard output or error would be written into it (into a client's
// connection, say). False, with errno set, if one could not be opened; the
// process must not go on then, as nothing keeps its writes where they belong.
bool open_closed_standard_descriptors();

// Ignores SIGXFSZ, as SIGPIPE is ignored: a write beyond the file-size limit
// (RLIMIT_FSIZE) then fails with EFBIG and takes the ordinary failed-save
// path instead of killing the process with a half-written temporary file.
// The setting is inherited by the evaluator process.
void ignore_file_size_signal();

}  // namespace server

#endif  // VALUE_SERVER_PROCESS_START_H_
