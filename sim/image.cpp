/*
 * Implements the three Image backings behind one range rule: every read and write first passes
 * check_range against the image's size. After that, a file image loops pread or pwrite over the
 * span, and a memory image copies to or from one vector. A sparse image walks the range page by
 * page and creates a page only when a write carries a non-zero byte. Failures throw ImageError
 * with a message naming the image.
 */
#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

std::string reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

void check_range(std::uint64_t offset, std::size_t len, std::uint64_t size, const std::string& name) {
  // Testing offset > size first keeps size - offset from wrapping. With size 1,000, offset 990
  // allows up to 10 bytes, and offset 1,000 allows only an empty access.
  if (offset > size || len > size - offset)
    throw ImageError("access beyond the end of image " + name + " (offset " + std::to_string(offset) + ", length " +
                     std::to_string(len) + ", size " + std::to_string(size) + ")");
}

}  // namespace

FileImage::FileImage(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {
  fd_ = ::open(path_.c_str(), (mode_ == Mode::kReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd_ < 0) throw ImageError(reason(mode_ == Mode::kReadOnly ? "cannot open image" : "cannot open image read-write", path_));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // The message reads errno, so it is built before close, which may change errno. The descriptor
    // is closed by hand because the destructor does not run when a constructor throws.
    std::string r = reason("cannot stat image", path_);
    ::close(fd_);
    throw ImageError(r);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw ImageError("image " + path_ + " is not a regular file");
  }
  // The size is fixed when the file is opened; later changes to the file's length are not seen.
  size_ = static_cast<std::uint64_t>(st.st_size);
}

FileImage::~FileImage() {
  if (fd_ >= 0) ::close(fd_);
}

void FileImage::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  check_range(offset, out.size(), size_, path_);
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may move fewer bytes than asked, so the loop resumes from done; EINTR is retried
    // rather than reported.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ImageError(reason("read error on image", path_));
    if (n == 0) throw ImageError("image " + path_ + " shrank while in use");
    done += static_cast<std::size_t>(n);
  }
}

void FileImage::write(std::uint64_t offset, std::span<const std::uint8_t> in) {
  if (read_only()) throw ImageError("image " + path_ + " is open read-only");
  check_range(offset, in.size(), size_, path_);
  std::size_t done = 0;
  while (done < in.size()) {
    ssize_t n = ::pwrite(fd_, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ImageError(reason("write error on image", path_));
    done += static_cast<std::size_t>(n);
  }
}

void FileImage::flush() {
  // A read-only image is never synced, so flushing it cannot fail.
  if (!read_only() && ::fsync(fd_) != 0) throw ImageError(reason("cannot flush image", path_));
}

void MemoryImage::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  check_range(offset, out.size(), bytes_.size(), "(memory)");
  if (out.empty()) return;  // a command of 0 blocks: its span may have no storage at all
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

void MemoryImage::write(std::uint64_t offset, std::span<const std::uint8_t> in) {
  if (read_only_) throw ImageError("memory image is read-only");
  check_range(offset, in.size(), bytes_.size(), "(memory)");
  if (in.empty()) return;
  std::memcpy(bytes_.data() + offset, in.data(), in.size());
}

namespace {

// Calls piece(page, in_page, done, n) for each run of [offset, offset + size)
// that lies within one page of `page_bytes`: `done` bytes of the range come
// before it.
template <typename Piece>
void for_each_page_piece(std::uint64_t offset, std::size_t size, std::size_t page_bytes, Piece piece) {
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    const std::size_t in_page = static_cast<std::size_t>(at % page_bytes);
    // Example: offset 65,000 and size 2,000 with 64 KiB pages give two pieces. The first is page 0
    // from byte 65,000 for 536 bytes; the second is page 1 from byte 0 for the remaining 1,464
    // bytes.
    const std::size_t n = std::min(size - done, page_bytes - in_page);
    piece(at / page_bytes, in_page, done, n);
    done += n;
  }
}

}  // namespace

void SparseMemoryImage::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  check_range(offset, out.size(), size_, "(memory)");
  for_each_page_piece(offset, out.size(), kPageBytes,
                      [&](std::uint64_t page, std::size_t in_page, std::size_t done, std::size_t n) {
                        auto it = pages_.find(page);
                        // A page never written reads as zeros.
                        if (it == pages_.end())
                          std::memset(out.data() + done, 0, n);
                        else
                          std::memcpy(out.data() + done, it->second.get() + in_page, n);
                      });
}

void SparseMemoryImage::write(std::uint64_t offset, std::span<const std::uint8_t> in) {
  if (read_only_) throw ImageError("memory image is read-only");
  check_range(offset, in.size(), size_, "(memory)");
  for_each_page_piece(offset, in.size(), kPageBytes,
                      [&](std::uint64_t page, std::size_t in_page, std::size_t done, std::size_t n) {
                        const std::uint8_t* src = in.data() + done;
                        auto it = pages_.find(page);
                        if (it == pages_.end()) {
                          // Zeros written to a page never written stay unstored.
                          if (std::all_of(src, src + n, [](std::uint8_t b) { return b == 0; })) return;
                          // A page is created only for a piece holding a non-zero byte. The return
                          // above ends only that piece, so the later pieces of the same write are
                          // still handled.
                          it = pages_.emplace(page, std::make_unique<std::uint8_t[]>(kPageBytes)).first;  // zero-filled
                        }
                        std::memcpy(it->second.get() + in_page, src, n);
                      });
}

}  // namespace sim
