// An output file written to a temporary name beside it and renamed over the
// real name only on success, so a command that fails never truncates or
// half-writes an existing file. A device or FIFO is written in place.
#pragma once

#include <cstdint>
#include <string>

namespace cardscsi {

class AtomicOutput {
 public:
  // Creates the temporary file; throws UsageError when it cannot.
  explicit AtomicOutput(std::string path);
  ~AtomicOutput();  // removes the temporary file unless committed
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // Writes all bytes; throws std::runtime_error on a write error.
  void write(const void* data, std::size_t size);
  // Flushes, syncs and renames over the real name.
  void commit();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
  bool direct_ = false;  // not a regular file: written in place
};

}  // namespace cardscsi
