// An output file written to a temporary name beside it and renamed over the
// real name only on success, so a command that fails never truncates or
// half-writes an existing file. The replacement keeps the mode of the file
// it replaces, and a symbolic link is followed: its target is replaced and
// the link stays. A device or FIFO is written in place; "-" is standard
// output.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace cardscsi {

class AtomicOutput {
 public:
  // Creates the temporary file; throws UsageError when it cannot. "-"
  // writes to stdout_stream (which must then be given).
  explicit AtomicOutput(std::string path, std::ostream* stdout_stream = nullptr);
  ~AtomicOutput();  // removes the temporary file unless committed
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // Writes all bytes; throws std::runtime_error naming the file on a write error.
  void write(const void* data, std::size_t size);
  // Starts the new file with the first `bytes` of the file it replaces (as
  // much of them as there is; the rest reads as zeros): dd's seek= on a file.
  // Call before the first write. A device, FIFO or standard output cannot
  // seek: UsageError.
  void keep_prefix(std::uint64_t bytes);
  // Flushes, syncs and renames over the real name.
  void commit();
  const std::string& path() const { return path_; }

 private:
  std::string path_;    // as the user named it
  std::string target_;  // the file it names, symbolic links followed
  std::string temp_;
  std::ostream* stream_ = nullptr;
  int fd_ = -1;
  bool committed_ = false;
  bool direct_ = false;  // not a regular file: written in place
  bool existed_ = false;
};

// The file a path names once symbolic links are followed, also when the
// last one dangles (its target does not exist yet). Throws UsageError for a
// loop.
std::string follow_links(const std::string& path);

}  // namespace cardscsi
