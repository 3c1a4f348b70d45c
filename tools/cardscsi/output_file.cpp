#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "target_spec.h"

namespace cardscsi {

AtomicOutput::AtomicOutput(std::string path) : path_(std::move(path)) {
  if (path_.empty()) throw UsageError("output file: empty name");
  // A device or FIFO (/dev/null, /dev/stdout) is written in place: a
  // temporary file renamed over it would replace the device node.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw UsageError("output file " + path_ + " is a directory");
    fd_ = ::open(path_.c_str(), O_WRONLY);
    if (fd_ < 0) throw UsageError("cannot open " + path_ + ": " + std::strerror(errno));
    direct_ = true;
    return;
  }
  std::vector<char> templ(path_.begin(), path_.end());
  const char suffix[] = ".cardscsi-XXXXXX";
  templ.insert(templ.end(), suffix, suffix + sizeof suffix);
  fd_ = ::mkstemp(templ.data());
  if (fd_ < 0) throw UsageError("cannot create a file beside " + path_ + ": " + std::strerror(errno));
  temp_ = templ.data();
  ::fchmod(fd_, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

AtomicOutput::~AtomicOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !direct_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicOutput::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("writing " + temp_ + ": " + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void AtomicOutput::commit() {
  if (direct_) {
    int fd = fd_;
    fd_ = -1;
    committed_ = true;
    if (::close(fd) != 0) throw std::runtime_error("closing " + path_ + ": " + std::strerror(errno));
    return;
  }
  if (::fsync(fd_) != 0) throw std::runtime_error("syncing " + temp_ + ": " + std::strerror(errno));
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw std::runtime_error("closing " + temp_ + ": " + std::strerror(errno));
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    throw std::runtime_error("renaming to " + path_ + ": " + std::strerror(errno));
  committed_ = true;
}

}  // namespace cardscsi
