/*
 * Finds, before anything is opened, an output that names the same file as another input, image or
 * output. identify reduces each use to an Identity: device and inode for an existing regular file,
 * a resolved full path for one not yet created, or unchecked for devices and FIFOs.
 * check_file_uses compares every output with every other use through same and throws on the first
 * match.
 */
#include "file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "output_file.h"
#include "target_spec.h"

namespace cardscsi {

namespace {

struct Identity {
  bool checked = false;  // false: a device or FIFO
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // for a file that does not exist yet: its full path
};

Identity identify(const FileUse& u) {
  Identity id;
  struct stat st {};
  if (u.path == "-") {
    int fd = u.kind == FileUse::kInput ? STDIN_FILENO : STDOUT_FILENO;
    id.checked = true;
    id.name = u.kind == FileUse::kInput ? "<standard input>" : "<standard output>";
    // A standard stream redirected to a regular file gets its device and inode, so `-o -` can
    // match a named image; otherwise only its stream name can match.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      id.exists = true;
      id.dev = st.st_dev;
      id.ino = st.st_ino;
    }
    return id;
  }
  if (::stat(u.path.c_str(), &st) == 0) {
    // An existing non-regular file stays unchecked, so same never matches it.
    if (!S_ISREG(st.st_mode)) return id;
    id.checked = id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  id.checked = true;
  std::error_code ec;
  // Resolving links and relative parts lets two spellings of one new file match; on any error the
  // path is compared as written.
  auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(follow_links(u.path), ec), ec);
  id.name = ec ? u.path : full.string();
  return id;
}

bool same(const Identity& a, const Identity& b) {
  if (!a.checked || !b.checked) return false;
  // When one side exists and the other does not, the existing side has an empty name and cannot
  // match.
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  return !a.name.empty() && a.name == b.name;
}

}  // namespace

void check_file_uses(const std::vector<FileUse>& uses) {
  std::vector<Identity> ids;
  for (const FileUse& u : uses) ids.push_back(identify(u));
  for (std::size_t i = 0; i < uses.size(); ++i) {
    for (std::size_t j = 0; j < uses.size(); ++j) {
      if (i == j || uses[i].kind != FileUse::kOutput) continue;
      // Output pairs are checked once, with the later one as i; an output against an input or
      // image is checked whichever comes first.
      if (uses[j].kind == FileUse::kOutput && j < i) continue;  // each pair of outputs once
      if (uses[j].kind == FileUse::kInput && uses[j].path == "-" && uses[i].path == "-") continue;
      if (!same(ids[i], ids[j])) continue;
      throw UsageError(uses[i].role + " " + uses[i].path + " is the same file as " + uses[j].role +
                       (uses[j].path == uses[i].path ? "" : " " + uses[j].path) +
                       ": it would be replaced; name another file");
    }
  }
}

}  // namespace cardscsi
