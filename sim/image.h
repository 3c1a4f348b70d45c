// Backing store for the simulated disks and CD-ROMs: a file (pread/pwrite)
// or memory. Errors throw ImageError with the path and the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Image {
 public:
  virtual ~Image() = default;
  virtual std::uint64_t size() const = 0;
  virtual bool read_only() const = 0;
  // Both throw ImageError for a range beyond the end or an I/O failure.
  virtual void read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  virtual void write(std::uint64_t offset, std::span<const std::uint8_t> in) = 0;
  virtual void flush() {}
};

class FileImage : public Image {
 public:
  enum class Mode { kReadWrite, kReadOnly };
  // A disk opens its image read-write, a CD-ROM read-only.
  FileImage(std::string path, Mode mode);
  ~FileImage() override;
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  std::uint64_t size() const override { return size_; }
  bool read_only() const override { return mode_ == Mode::kReadOnly; }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  void write(std::uint64_t offset, std::span<const std::uint8_t> in) override;
  void flush() override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Mode mode_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class MemoryImage : public Image {
 public:
  explicit MemoryImage(std::size_t size, bool read_only = false) : bytes_(size, 0), read_only_(read_only) {}
  explicit MemoryImage(std::vector<std::uint8_t> bytes, bool read_only = false)
      : bytes_(std::move(bytes)), read_only_(read_only) {}

  std::uint64_t size() const override { return bytes_.size(); }
  bool read_only() const override { return read_only_; }
  void set_read_only(bool ro) { read_only_ = ro; }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  void write(std::uint64_t offset, std::span<const std::uint8_t> in) override;
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool read_only_;
};

// Memory taken only where data is written, in pages: untouched blocks read
// as zeros and cost nothing, so a large in-memory disk is ready at once. A
// write of zeros to an untouched page keeps it untouched.
class SparseMemoryImage : public Image {
 public:
  static constexpr std::size_t kPageBytes = 64 * 1024;

  explicit SparseMemoryImage(std::uint64_t size, bool read_only = false) : size_(size), read_only_(read_only) {}

  std::uint64_t size() const override { return size_; }
  bool read_only() const override { return read_only_; }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  void write(std::uint64_t offset, std::span<const std::uint8_t> in) override;
  // The memory the written pages hold.
  std::uint64_t allocated_bytes() const { return pages_.size() * std::uint64_t{kPageBytes}; }

 private:
  std::uint64_t size_;
  bool read_only_;
  std::unordered_map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> pages_;  // by page number
};

}  // namespace sim
