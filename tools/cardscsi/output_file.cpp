/*
 * Implements AtomicOutput. The constructor resolves symbolic links and then takes one of three
 * routes: the caller's stream for "-", a device or FIFO opened in place, or a temporary file
 * created beside the link's target. write sends bytes down the chosen route, and keep_prefix
 * copies the head of the old file into the temporary and must come before any write. commit syncs,
 * closes and renames the temporary over the target. The destructor closes the descriptor and
 * removes the temporary when commit did not finish.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "target_spec.h"

namespace cardscsi {

namespace {

// Call this right after the failing call, before anything else can change errno.
std::string reason() { return std::strerror(errno); }

// umask can only be read by setting it, so the old value is put back at once.
mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

std::string follow_links(const std::string& path) {
  std::string p = path;
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // st_size is the length of the link text; 4095 is the fallback when a file system reports
    // zero.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) throw UsageError("cannot read the link " + p + ": " + reason());
    std::string to(buf.data(), static_cast<std::size_t>(n));
    // A relative link is resolved against the link's own directory: dir/a pointing to b becomes
    // dir/b.
    if (to.empty() || to[0] != '/') {
      auto slash = p.rfind('/');
      if (slash != std::string::npos) to = p.substr(0, slash + 1) + to;
    }
    p = to;
  }
  throw UsageError("output file " + path + ": too many levels of symbolic links");
}

AtomicOutput::AtomicOutput(std::string path, std::ostream* stdout_stream) : path_(std::move(path)) {
  if (path_.empty()) throw UsageError("output file: empty name");
  if (path_ == "-") {
    if (!stdout_stream) throw UsageError("standard output is not available for this file");
    stream_ = stdout_stream;
    direct_ = true;
    return;
  }
  target_ = follow_links(path_);
  // A device or FIFO (/dev/null, /dev/stdout) is written in place: a
  // temporary file renamed over it would replace the device node.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw UsageError("output file " + path_ + " is a directory");
    if (!S_ISREG(st.st_mode)) {
      fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) throw UsageError("cannot open " + path_ + ": " + reason());
      direct_ = true;
      return;
    }
    existed_ = true;
  }
  // The temporary sits in the target's directory, on the same file system, which rename needs.
  // sizeof suffix counts the terminating zero, so templ is a C string such as
  // out.bin.cardscsi-XXXXXX.
  std::vector<char> templ(target_.begin(), target_.end());
  const char suffix[] = ".cardscsi-XXXXXX";
  templ.insert(templ.end(), suffix, suffix + sizeof suffix);
  fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd_ < 0) throw UsageError("cannot create a file beside " + path_ + ": " + reason());
  temp_ = templ.data();
  // The replacement keeps the replaced file's mode (and owner, where we may
  // set it); a new file gets the mode any new file gets.
  if (existed_) {
    ::fchmod(fd_, st.st_mode & 07777);
    // A failed fchown is ignored and leaves the file with this process's owner.
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Only the owner's own group or root may give a file away: keep ours.
    }
  } else {
    ::fchmod(fd_, 0666 & ~current_umask());
  }
}

AtomicOutput::~AtomicOutput() {
  if (fd_ >= 0) ::close(fd_);
  // Only the temporary is removed; a direct output has none to remove.
  if (!committed_ && !direct_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicOutput::write(const void* data, std::size_t size) {
  if (stream_) {
    stream_->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!*stream_) throw std::runtime_error("writing standard output: " + reason());
    return;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      // A write interrupted by a signal is retried, and a partial write advances p and loops for
      // the rest.
      if (errno == EINTR) continue;
      throw std::runtime_error("writing " + path_ + ": " + reason());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void AtomicOutput::keep_prefix(std::uint64_t bytes) {
  if (bytes == 0) return;
  // direct_ is also set for "-", so standard output is refused here as well.
  if (direct_) throw UsageError("--seek: " + path_ + " is not a regular file");
  if (existed_) {
    int in = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw UsageError("cannot read " + path_ + ": " + reason());
    std::vector<char> buf(1 << 16);
    std::uint64_t left = bytes;
    // A shorter old file ends the copy at n == 0, and ftruncate then extends the file to bytes.
    while (left > 0) {
      ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string r = reason();
        ::close(in);
        throw UsageError("cannot read " + path_ + ": " + r);
      }
      if (n == 0) break;
      write(buf.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(in);
  }
  // What the old file did not hold becomes a hole.
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0 || ::lseek(fd_, static_cast<off_t>(bytes), SEEK_SET) < 0)
    throw std::runtime_error("writing " + path_ + ": " + reason());
}

void AtomicOutput::commit() {
  if (stream_) {
    committed_ = true;
    if (!stream_->flush()) throw std::runtime_error("writing standard output: " + reason());
    return;
  }
  if (direct_) {
    int fd = fd_;
    fd_ = -1;
    committed_ = true;
    if (::close(fd) != 0) throw std::runtime_error("closing " + path_ + ": " + reason());
    return;
  }
  // The sync comes before the rename, so the real name never points at data that is not yet on
  // disk.
  if (::fsync(fd_) != 0) throw std::runtime_error("writing " + path_ + ": " + reason());
  // fd_ is cleared on a failed close as well, because the descriptor is gone either way and the
  // destructor must not close it again.
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw std::runtime_error("writing " + path_ + ": " + reason());
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    throw std::runtime_error("cannot replace " + path_ + ": " + reason());
  // committed_ is set only after the rename, so after any failure the destructor still removes the
  // temporary.
  committed_ = true;
}

}  // namespace cardscsi
