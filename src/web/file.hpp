#pragma once
// File: an open regular file to answer with, opened plainly or confined below a directory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/expected.hpp"
#include "util/unique_fd.hpp"

namespace tovek::web {

// Why a file could not be opened. Only Missing means there is nothing there; the others are a
// file that is there but cannot be sent, which whoever looks after the directory wants to hear of.
struct OpenError {
  enum class Kind {
    Missing,     // no such name (ENOENT, ENOTDIR, ENAMETOOLONG)
    Outside,     // the name leads out of the directory it must stay below
    NotRegular,  // a directory, pipe, socket or device: nothing to send
    Failed,      // the system would not open it (EACCES, EMFILE, ELOOP, ...)
  };
  Kind kind = Kind::Failed;
  int code = 0;                 // the system's error number, for Missing and Failed
  std::filesystem::path path;   // the name that was to be opened
  std::string reason;           // the system's text for `code`, or what the kind means

  bool missing() const { return kind == Kind::Missing; }
  std::string message() const { return path.string() + ": " + reason; }

  // `path` names something other than a regular file.
  static OpenError not_regular(std::filesystem::path path);
};

// A regular file as one stat tells it: which file (device and inode), its size and when its
// content and its inode last changed. Two equal stamps are the same file unchanged, unless it
// changed again within the file system's timestamp tick of the times recorded: whoever keeps what
// it read of a file by its stamp must allow for that.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// An open regular file to answer with, or the bytes of a small one read whole. Copies share the one
// descriptor, which the last of them closes: answers read it at offsets of their own (pread), so
// none moves a position another reads from, and concurrent answers need no descriptor each.
class File {
 public:
  // Opens `path` for reading. A directory or other non-regular file is refused.
  static Expected<File, OpenError> open(const std::filesystem::path& path);
  // Opens `relative` below the directory `root`, following symbolic links only as far as they
  // stay below it, for a kernel without openat2 (Directory::open_below falls back on it): compares
  // real paths, then opens the real path it compared. Public so that its answers can be checked
  // on a kernel that has openat2.
  static Expected<File, OpenError> open_beneath_by_real_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& relative);
  // Takes over an open descriptor of the regular file `stamp` describes.
  static File adopt(int fd, const FileStamp& stamp);
  // A file held in memory that no name on disk has: the bytes of one the program carries. Its
  // stamp is its size alone.
  static File of_bytes(std::string bytes);
  File() = default;

  bool is_open() const { return content_ != nullptr; }
  std::uint64_t size() const { return stamp().size; }
  const FileStamp& stamp() const;
  int native() const;                // the descriptor; -1 when the file is held in memory
  const std::string* bytes() const;  // the content when the file is held in memory, else null
  // The same file held in memory: its size() bytes read now, no descriptor kept; none when fewer
  // could be read (it shrank, or the read failed).
  std::optional<File> read_whole() const;
  // Whether the open file still has its stamp, as one stat of its descriptor tells (a file held in
  // memory is its bytes and asks nothing). A write stamps the file before it copies a byte, so a
  // stamp unchanged after a read vouches for the bytes read, unless the write fell within the
  // timestamp tick of the file's last change. A file that no name leads to any more is unchanged
  // while its size and modification time are. False when the descriptor cannot be asked.
  bool unchanged() const;

 private:
  struct Content;
  explicit File(std::shared_ptr<const Content> content) : content_(std::move(content)) {}
  std::shared_ptr<const Content> content_;
};

// A directory held open to open and ask about names below it, without resolving its own name
// each time: the one owner of an O_PATH descriptor, which it closes. It knows which directory it
// is (device and inode), so that a holder can tell when the name it was opened by has come to
// name another one.
class Directory {
 public:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  // What a name below the directory is.
  enum class Kind { Regular, Directory, Other };
  // A name opened below the directory: the open file when it is a regular one.
  struct Opened {
    Kind kind = Kind::Other;
    File file;
  };

  // Opens the directory `path` names (following links); the error as File::open gives it. The
  // directory keeps `path` to name what lies below it in errors.
  static Expected<Directory, OpenError> open(const std::filesystem::path& path);
  // What `path` names now, following links; none when it cannot be asked.
  static std::optional<Identity> identity_of(const std::filesystem::path& path);
  // What a name is, as one stat tells it: its kind and, for a regular file, its stamp.
  struct Seen {
    Kind kind = Kind::Other;
    FileStamp stamp;
  };
  // What `path` names now, following links wherever they lead; none when nothing can be asked (no
  // such name, a loop, no permission).
  static std::optional<Seen> see(const char* path);

  Directory() = default;

  int native() const { return fd_.get(); }
  Identity identity() const { return identity_; }
  const std::filesystem::path& path() const { return path_; }  // the one it was opened by

  // Opens `relative` for reading, following symbolic links only as far as they stay below the
  // directory (the kernel refuses every way out), and asks the open file what it is. Where the
  // kernel lacks the confined open or a filter refuses it, File::open_beneath_by_real_path answers
  // below the path the directory was opened by. An error names the path joined to `relative`.
  Expected<Opened, OpenError> open_below(const char* relative) const;
  // What `relative` names, following links wherever they lead, as a stat of the whole name does
  // (it confines nothing: it answers questions, never opens); none when nothing can be asked.
  std::optional<Kind> kind_of(const char* relative) const;

 private:
  Directory(int fd, Identity id, std::filesystem::path path) : fd_(fd), identity_(id), path_(std::move(path)) {}
  UniqueFd fd_;
  Identity identity_{};
  std::filesystem::path path_;
};

}  // namespace tovek::web
