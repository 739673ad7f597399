// Files and volumes: the few file-system operations the engine needs, on POSIX calls.
//
// Thread: every function blocks the calling thread for a few system calls (and
// replace_file_retrying for its waits, at most about 2 s); none keeps state between calls.
// Ownership: a FileHandle owns its descriptor and closes it when it goes.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace wendaro {

class PipeBuffer;

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release();
    void close();

private:
    int fd_ = -1;
};

// Bytes the current user may still use on the volume holding `path` (statvfs: available
// blocks times fragment size); nothing when the system cannot tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Whether this process may make files in the folder `dir` (write and search, as its effective
// user): the system's error when not (EROFS on a read-only volume, EACCES), without writing.
Result<void, IoError> check_writable_folder(const std::filesystem::path& dir);

// Opens or creates the partial file for reading and writing (emptied first when `truncate`);
// a symbolic link at `path` is not followed (ELOOP).
// With a size, a file of another length is set to it with ftruncate, which leaves a hole:
// no zeros are written however large the file. A file of the right length is left as it is.
Result<FileHandle, IoError> open_partial_file(const std::filesystem::path& path, std::optional<std::uint64_t> size,
                                              bool truncate);

// Prepares an open partial file as open_partial_file does: emptied first when `truncate`, then
// set to `size` when one is given and the file has another length.
Result<FileHandle, IoError> size_partial_file(FileHandle file, std::optional<std::uint64_t> size, bool truncate);

// Creates a file that did not exist, for reading and writing, with the permission bits `mode`
// (less the umask): anything already at `path`, a symbolic link included, gives EEXIST and is
// neither opened nor followed. Claiming a name this way is one step, so two creators (threads,
// processes, accounts) never both get the same file.
Result<FileHandle, IoError> create_new_file(const std::filesystem::path& path, unsigned mode);
// Opens a file that exists, for reading (and writing with `write`); a symbolic link at `path` is
// not followed (ELOOP), and a FIFO or device is not waited for.
Result<FileHandle, IoError> open_existing_file(const std::filesystem::path& path, bool write);

// What fstat tells of an open file.
struct FileFacts {
    bool regular = false;
    bool owned_by_user = false;       // its owner is this process's effective user
    bool writable_by_others = false;  // anyone may write it, or a group that is not the owner's own
    std::uint64_t names = 0;          // hard links
    std::uint64_t length = 0;         // bytes
    std::uint64_t allocated = 0;      // bytes of the blocks the file system gave it
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
Result<FileFacts, IoError> file_facts(const FileHandle& file);
// A file that only this user can have made or changed: a regular file with one name, owned by
// the user and writable by no one else. What the engine takes up again (a partial file, a
// journal) must be one, so that another account cannot plant it.
bool is_private_file(const FileFacts& facts);
// True when `path` (a link not followed) names the open file itself.
bool names_file(const std::filesystem::path& path, const FileHandle& file);
// A second descriptor of the same open file: it shares the file's position and its flock lock,
// which lasts while either is open.
Result<FileHandle, IoError> duplicate_handle(const FileHandle& file);
// Reads an open file from its start to its end.
Result<std::string, IoError> read_all(const FileHandle& file);

// The length of an open file in bytes.
Result<std::uint64_t, IoError> file_length(const FileHandle& file);
// Writes all of `bytes` at `offset` (short writes and EINTR are continued; a write that
// takes no byte fails with "write zero").
Result<void, IoError> write_at(const FileHandle& file, std::uint64_t offset, std::string_view bytes);
// Flushes the file's data to the disk.
Result<void, IoError> sync_data(const FileHandle& file);
// Starts writing the file's changed pages to the disk without waiting for them
// (sync_file_range), so that a later sync_data finds less to do. Advisory: a system that
// cannot is not an error.
void start_writeback(const FileHandle& file);
// Sets the file's length (0 empties it).
Result<void, IoError> set_file_length(const FileHandle& file, std::uint64_t length);
// Moves every byte `pipe` holds into the file at `offset`, leaving the pipe empty: the kernel
// copies them from the pipe's pages (splice); a file system that takes no splice gets them
// through a buffer instead. A write that takes no byte fails with "write zero".
Result<void, IoError> write_pipe_at(const FileHandle& file, std::uint64_t offset, PipeBuffer& pipe);

// What replace_file_retrying calls; tests replace them to meet a refused rename and to
// count the sleeps without sleeping.
struct ReplaceSeam {
    // Returns 0 or an errno value.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<void(std::chrono::milliseconds)> sleep;
};
ReplaceSeam system_replace_seam();

// Moves `from` over `to`, replacing `to`. The file is flushed to the disk before and the
// folder of `to` after. A rename refused for access (EACCES, EPERM, EBUSY) is tried again
// after 2, 4, 8, ... ms (at most 100 ms a sleep) until 2 s have been slept in all; then the
// last error is returned. Any other failure is returned at once.
Result<void, IoError> replace_file_retrying(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void, IoError> replace_file_retrying(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const ReplaceSeam& seam);

// Moves `from` to `to` only when nothing is at `to` (renameat2 with RENAME_NOREPLACE, or a
// hard link and an unlink where the file system lacks it); an existing `to` gives the errno
// EEXIST and is left untouched. Flushes the file before and the folder after.
Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with the renameat2 call replaced (returns 0 or an errno value), so tests can take
// the hard-link way of a file system that refuses RENAME_NOREPLACE with EINVAL.
Result<void, IoError> rename_no_replace(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>& renameat2_call);

// Writes `bytes` to `tmp` with the permission bits `mode`, flushes it to the disk and moves
// it over `path` with replace_file_retrying. Whatever is at `tmp` first (a file left by a
// failed write, a symbolic link) is removed and the file created anew (O_EXCL | O_NOFOLLOW),
// so no link is followed and no existing file is written or has its mode changed.
Result<void, IoError> write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                           std::string_view bytes, unsigned mode = 0644);

// Reads a whole regular file; anything else (a FIFO, a device, a folder) is refused at once,
// without waiting or reading from it.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path);
// The same for a file the program keeps for itself, whose size it knows a bound of: a link at
// `path` is not followed (ELOOP), and a file longer than `max_bytes` is refused unread
// ("larger than N bytes"), so that a huge or sparse file costs no memory.
Result<std::string, IoError> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Opens a file for reading once from start to end: the kernel is told so (POSIX_FADV_SEQUENTIAL)
// and may read further ahead.
Result<FileHandle, IoError> open_for_sequential_read(const std::filesystem::path& path);
// Reads up to out.size() bytes at the file's position into `out`: the bytes read, 0 at the end
// of the file (an interrupted read is repeated).
Result<std::size_t, IoError> read_some(const FileHandle& file, std::span<char> out);

// Moves the entry at `path` (a file, a folder or a link, which is not followed) to `to`,
// replacing a file or an empty folder there: one rename, neither flushed nor retried.
Result<void, IoError> move_entry(const std::filesystem::path& path, const std::filesystem::path& to);

// Makes the folder `dir` with the permission bits `mode` (less the umask) when nothing is at
// its name; whatever is there already, a file or a link included, is left as it is and counts
// as made (the caller tells what it is). Its parent is not made: ENOENT when that is missing.
Result<void, IoError> make_folder(const std::filesystem::path& dir, unsigned mode);
// Makes every missing folder of `dir`, parents first, with mode 0700 (folders private to the
// user); folders that exist keep their mode. Fails with ENOTDIR when `dir` is not a folder.
Result<void, IoError> make_private_folders(const std::filesystem::path& dir);

// Who besides its owner may change what a folder holds. A link at `path` is followed, so a
// link to a folder of the user's is a folder of the user's.
struct FolderAccess {
    bool owned_by_user = false;  // its owner is this process's effective user
    // Others may add, remove or replace its entries: anyone may write it, or a group may
    // that is not the owner's own (see is_own_group_of in platform/os/user.hpp).
    bool writable_by_others = false;
    bool owned_by_root = false;
    // Entries in it may be renamed or removed only by their owners, the folder's owner and root.
    bool sticky = false;
};
// ENOTDIR when `path` is no folder.
Result<FolderAccess, IoError> folder_access(const std::filesystem::path& path);

// The path of `path` with every link, "." and ".." resolved (realpath); the entry must exist.
Result<std::filesystem::path, IoError> resolved_path(const std::filesystem::path& path);

// Opens a folder, following a link at `path`, for naming entries in it without their path.
Result<FileHandle, IoError> open_folder(const std::filesystem::path& path);
// Opens, creating it (0600) when missing, the lock file `name` in `folder` for reading and
// writing. A symbolic link at that name is never opened or followed (ELOOP).
Result<FileHandle, IoError> open_lock_file(const FileHandle& folder, const char* name);
// Takes the file's exclusive lock (flock) without waiting: true when taken, false while it is
// held through another open of the file. The lock lasts as long as the descriptor.
Result<bool, IoError> try_lock(const FileHandle& file);

// Opens, creating it with `mode` when missing, a file that every write appends to (O_APPEND).
Result<FileHandle, IoError> open_for_append(const std::filesystem::path& path, unsigned mode);
// Appends `bytes` to such a file in one write, so lines that several threads append each
// stay whole.
Result<void, IoError> append_to(const FileHandle& file, std::string_view bytes);

// True when the file system can read the entry's attributes (a dangling link counts).
bool entry_exists(const std::filesystem::path& path);
// True when `path` names a socket (a link is followed).
bool is_socket(const std::filesystem::path& path);

// The number of the running process.
std::uint32_t current_process_id();

}  // namespace wendaro
