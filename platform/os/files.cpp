/*
 * Wraps POSIX file calls in functions that return a Result carrying an IoError, made from errno or
 * from an own message. FileHandle owns one descriptor: the opening functions hand one back, and
 * later calls work on it. Most opens, reads and writes repeat a call that a signal interrupted
 * (EINTR). A move runs sync_before_move, then the rename, then sync_folder_of, so the file's bytes
 * are on the disk before its new name is, and the folder entry after. write_file_replacing builds
 * on this with a freshly created temporary file.
 */
#include "platform/os/files.hpp"

#include "platform/os/pipe_buffer.hpp"
#include "platform/os/user.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace wendaro {
namespace {

// These are the waits of replace_file_retrying: they double from 2 ms, are capped at 100 ms, and
// stop once the slept total reaches 2000 ms.
constexpr std::chrono::milliseconds first_retry_sleep{2};
constexpr std::chrono::milliseconds longest_retry_sleep{100};
constexpr std::chrono::milliseconds retry_budget{2000};

// These three codes are treated as passing refusals worth another rename; any other code ends
// replace_file_retrying at once.
bool refused_for_access(int code) { return code == EACCES || code == EPERM || code == EBUSY; }

// Reads errno when called, so it must follow the failing system call directly, before anything
// else can change errno.
Result<void, IoError> last_error() { return IoError::from_errno(errno); }

// Repeats open while a signal interrupts it, and returns the descriptor, or -1 with errno from the
// last try. mode matters only when flags create the file.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Flushes a file that is about to be moved; only a missing file is an error here, so a file
// that cannot be opened for reading is still moved.
Result<void, IoError> sync_before_move(const std::filesystem::path& from) {
    // Without waiting, so that a FIFO is moved like any other entry.
    const int fd = open_retrying(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Only ENOENT stops the move. Any other open failure, such as EACCES, skips the flush and lets
    // the rename go ahead.
    if (fd < 0) {
        if (errno == ENOENT) return last_error();
        return {};
    }
    ::fsync(fd);
    ::close(fd);
    return {};
}

// Makes a finished rename durable. A failure here changes nothing about the rename, which
// has happened, so it is not reported.
void sync_folder_of(const std::filesystem::path& path) {
    // A bare file name has an empty parent, which means the current folder, so "." is synced.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

FileHandle::~FileHandle() { close(); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // A self-assignment would close the descriptor and then take -1 from itself, so it is skipped.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

// The caller now owns the descriptor and must close it; this handle is left empty, so its
// destructor closes nothing.
int FileHandle::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileHandle::close() {
    // Setting -1 turns a second close, or the destructor after close, into a no-op. A descriptor
    // number later reused elsewhere is therefore never closed twice.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; both are
    // widened to 64 bits before multiplying.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<void, IoError> check_writable_folder(const std::filesystem::path& dir) {
    // AT_EACCESS checks as the effective user and group, not the real ones. X_OK is the search
    // right needed to reach entries in the folder.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return last_error();
    return {};
}

Result<FileHandle, IoError> open_partial_file(const std::filesystem::path& path, std::optional<std::uint64_t> size,
                                              bool truncate) {
    // A link at the partial file's name is never followed: the bytes go nowhere else.
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    FileHandle file(open_retrying(path.c_str(), flags, 0644));
    if (!file.is_open()) return IoError::from_errno(errno);
    // Passes false because O_TRUNC has already emptied the file at open.
    return size_partial_file(std::move(file), size, false);
}

Result<FileHandle, IoError> size_partial_file(FileHandle file, std::optional<std::uint64_t> size, bool truncate) {
    // Emptying first and then setting the length leaves `size` bytes that read as zeros, with no
    // old bytes kept.
    if (truncate) WENDARO_TRYV(set_file_length(file, 0));
    if (!size) return file;
    // off_t is signed, and a larger size would turn negative in the cast, so EFBIG is returned
    // first.
    if (*size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return IoError::from_errno(EFBIG);
    WENDARO_TRY(const std::uint64_t length, file_length(file));
    // A file already of the right length skips ftruncate and keeps its bytes and blocks, as a
    // resumed partial file needs.
    if (length == *size) return file;
    int rc;
    do rc = ::ftruncate(file.fd(), static_cast<off_t>(*size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return IoError::from_errno(errno);
    return file;
}

Result<FileHandle, IoError> create_new_file(const std::filesystem::path& path, unsigned mode) {
    FileHandle file(
        open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file.is_open()) return IoError::from_errno(errno);
    return file;
}

Result<FileHandle, IoError> open_existing_file(const std::filesystem::path& path, bool write) {
    // O_NONBLOCK keeps the open of a FIFO that has no writer from hanging.
    FileHandle file(open_retrying(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) return IoError::from_errno(errno);
    // Blocking again: a regular file never waits, and other kinds are refused by their callers.
    ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

Result<FileFacts, IoError> file_facts(const FileHandle& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return IoError::from_errno(errno);
    FileFacts facts;
    facts.regular = S_ISREG(st.st_mode);
    facts.owned_by_user = st.st_uid == current_user_id();
    // World write always counts as others'. Group write counts only when is_own_group_of says the
    // group is not the owner's own.
    facts.writable_by_others =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !is_own_group_of(st.st_uid, st.st_gid));
    facts.names = static_cast<std::uint64_t>(st.st_nlink);
    facts.length = static_cast<std::uint64_t>(st.st_size);
    facts.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
    facts.device = static_cast<std::uint64_t>(st.st_dev);
    facts.inode = static_cast<std::uint64_t>(st.st_ino);
    return facts;
}

bool is_private_file(const FileFacts& facts) {
    // names == 1 ensures that no second name elsewhere reaches the same file.
    return facts.regular && facts.owned_by_user && !facts.writable_by_others && facts.names == 1;
}

bool names_file(const std::filesystem::path& path, const FileHandle& file) {
    struct stat at {};
    struct stat open {};
    // lstat compares a link at path as itself, not its target, so a link to the open file gives
    // false. Any failure, including a missing path, also gives false.
    if (::lstat(path.c_str(), &at) != 0 || ::fstat(file.fd(), &open) != 0) return false;
    return at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

Result<FileHandle, IoError> duplicate_handle(const FileHandle& file) {
    // F_DUPFD_CLOEXEC sets close-on-exec on the copy in the same call; 0 is the lowest number it
    // may take.
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return IoError::from_errno(errno);
    return FileHandle(fd);
}

Result<std::string, IoError> read_all(const FileHandle& file) {
    std::string out;
    char buf[65536];
    for (std::uint64_t offset = 0;;) {
        // pread at an explicit offset reads from the start whatever the descriptor's position, and
        // leaves that position where it was.
        const ssize_t n = ::pread(file.fd(), buf, sizeof buf, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

Result<std::uint64_t, IoError> file_length(const FileHandle& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return IoError::from_errno(errno);
    return Result<std::uint64_t, IoError>(boost::system::in_place_value, static_cast<std::uint64_t>(st.st_size));
}

Result<void, IoError> write_at(const FileHandle& file, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return IoError::own("write zero");  // no progress: looping would never end
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void, IoError> sync_data(const FileHandle& file) {
    if (::fdatasync(file.fd()) != 0) return last_error();
    return {};
}

// Offset 0 with length 0 covers the whole file. The return value is dropped because the call is
// only a hint.
void start_writeback(const FileHandle& file) { (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE); }

Result<void, IoError> set_file_length(const FileHandle& file, std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return IoError::from_errno(EFBIG);
    if (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) return last_error();
    return {};
}

Result<void, IoError> write_pipe_at(const FileHandle& file, std::uint64_t offset, PipeBuffer& pipe) {
    while (!pipe.empty()) {
        // at is rebuilt from offset each round, and offset is advanced by hand once the pipe is
        // told what was consumed.
        auto at = static_cast<loff_t>(offset);
        const ssize_t n = ::splice(pipe.read_fd(), nullptr, file.fd(), &at, pipe.size(), SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        // EINVAL from splice means the target does not take it. The pipe is then drained in chunks
        // of up to 64 KiB through read and write_at, round after round until it is empty.
        if (n < 0 && errno == EINVAL) {
            char chunk[65536];
            const std::size_t want = pipe.size() < sizeof chunk ? pipe.size() : sizeof chunk;
            const ssize_t got = ::read(pipe.read_fd(), chunk, want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return last_error();
            if (got == 0) return IoError::own("write zero");
            // The bytes have left the pipe once read, so consumed is called before write_at,
            // whether or not that write succeeds.
            pipe.consumed(static_cast<std::size_t>(got));
            WENDARO_TRYV(write_at(file, offset, std::string_view(chunk, static_cast<std::size_t>(got))));
            offset += static_cast<std::uint64_t>(got);
            continue;
        }
        if (n < 0) return last_error();
        if (n == 0) return IoError::own("write zero");
        pipe.consumed(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

ReplaceSeam system_replace_seam() {
    return ReplaceSeam{
        [](const std::filesystem::path& from, const std::filesystem::path& to) {
            // Returns errno as an int, as ReplaceSeam::rename requires, instead of building an
            // IoError.
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

Result<void, IoError> replace_file_retrying(const std::filesystem::path& from, const std::filesystem::path& to) {
    return replace_file_retrying(from, to, system_replace_seam());
}

Result<void, IoError> replace_file_retrying(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const ReplaceSeam& seam) {
    // A missing source ends the move here, before any rename; sync_before_move passes over other
    // flush failures.
    WENDARO_TRYV(sync_before_move(from));
    std::chrono::milliseconds slept{0};
    std::chrono::milliseconds next_sleep = first_retry_sleep;
    for (;;) {
        const int code = seam.rename(from, to);
        if (code == 0) break;
        // The budget is checked before sleeping, so the last sleep may carry the total past 2000
        // ms and one more rename is still tried.
        if (!refused_for_access(code) || slept >= retry_budget) return IoError::from_errno(code);
        seam.sleep(next_sleep);
        slept += next_sleep;
        // The sleeps run 2, 4, 8, 16, 32 and 64 ms (126 ms in all), then 100 ms each. After 19 of
        // those the total is 2026 ms, so the 26th refusal returns its error.
        next_sleep = std::min(next_sleep * 2, longest_retry_sleep);
    }
    sync_folder_of(to);
    return {};
}

Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename_no_replace(from, to, [](const std::filesystem::path& f, const std::filesystem::path& t) {
        return ::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    });
}

Result<void, IoError> rename_no_replace(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>& renameat2_call) {
    WENDARO_TRYV(sync_before_move(from));
    if (const int code = renameat2_call(from, to); code != 0) {
        // Only these codes mean renameat2 or its flag is unsupported. EEXIST and every other code
        // are returned as they are.
        if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return IoError::from_errno(code);
        // The file system cannot rename without replacing: a hard link never replaces either.
        if (::link(from.c_str(), to.c_str()) != 0) return last_error();
        // The link gave the file a second name. If the old name cannot be removed, the new one is
        // removed again; unlink's errno is saved first because that cleanup may overwrite it.
        if (::unlink(from.c_str()) != 0) {
            const int code = errno;
            ::unlink(to.c_str());
            return IoError::from_errno(code);
        }
    }
    sync_folder_of(to);
    return {};
}

Result<void, IoError> write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                           std::string_view bytes, unsigned mode) {
    // Whatever stands at the temporary name (an earlier failed write, or a link someone left
    // there) is removed, never written through: the file is made anew, and a link or file
    // that appears in between makes the open fail instead of being followed or reused.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return last_error();
    FileHandle file(
        open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file.is_open()) return last_error();
    // fchmod sets mode exactly, since the mode given to open was reduced by the umask.
    if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return last_error();
    WENDARO_TRYV(write_at(file, 0, bytes));
    if (::fsync(file.fd()) != 0) return last_error();
    // The data is already fsynced, and the handle is closed before replace_file_retrying flushes
    // and renames.
    file.close();
    return replace_file_retrying(tmp, path);
}

namespace {

Result<std::string, IoError> read_regular_file(const std::filesystem::path& path, int flags, std::uint64_t max_bytes) {
    // Opened without waiting: a FIFO would otherwise hold the open until a writer comes.
    FileHandle file(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
    if (!file.is_open()) return IoError::from_errno(errno);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return IoError::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return IoError::own("not a regular file");
    const auto too_large = [&] { return IoError::own("larger than " + std::to_string(max_bytes) + " bytes"); };
    // The size at open is checked first, so an oversized file, sparse or not, is refused before
    // any byte is read.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
    // No flag and the largest bound: links are followed, and the size check never refuses.
    return read_regular_file(path, 0, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string, IoError> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component of path is a link.
    return read_regular_file(path, O_NOFOLLOW, max_bytes);
}

Result<FileHandle, IoError> open_for_sequential_read(const std::filesystem::path& path) {
    FileHandle file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) return IoError::from_errno(errno);
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

Result<std::size_t, IoError> read_some(const FileHandle& file, std::span<char> out) {
    for (;;) {
        const ssize_t n = ::read(file.fd(), out.data(), out.size());
        // A short count, including 0 at the end of the file, is returned as it is; only EINTR
        // repeats the read.
        if (n >= 0) return {boost::system::in_place_value, static_cast<std::size_t>(n)};
        if (errno != EINTR) return IoError::from_errno(errno);
    }
}

Result<void, IoError> move_entry(const std::filesystem::path& path, const std::filesystem::path& to) {
    if (::rename(path.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

Result<void, IoError> make_folder(const std::filesystem::path& dir, unsigned mode) {
    // EEXIST counts as success whatever is at the name. Other errors are returned, such as ENOENT
    // for a missing parent.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return IoError::from_errno(errno);
    return {};
}

Result<void, IoError> make_private_folders(const std::filesystem::path& dir) {
    // An empty path has nothing to make. Recursion stops at a path that exists, or at a path that
    // is its own parent (the root).
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return IoError::from_errno(ENOTDIR);
    }
    // Take a/b/c where only a exists: stat on a succeeds, then a/b is made, then a/b/c, each with
    // 0700 less the umask.
    if (dir.has_parent_path() && dir.parent_path() != dir) WENDARO_TRYV(make_private_folders(dir.parent_path()));
    return make_folder(dir, 0700);
}

Result<FolderAccess, IoError> folder_access(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return IoError::from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return IoError::from_errno(ENOTDIR);
    FolderAccess access;
    access.owned_by_user = st.st_uid == current_user_id();
    access.writable_by_others =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !is_own_group_of(st.st_uid, st.st_gid));
    // uid 0 is root.
    access.owned_by_root = st.st_uid == 0;
    access.sticky = (st.st_mode & S_ISVTX) != 0;
    return access;
}

Result<std::filesystem::path, IoError> resolved_path(const std::filesystem::path& path) {
    // realpath with a null buffer allocates the result with malloc, so the result is copied into a
    // path and released with free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return IoError::from_errno(errno);
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

Result<FileHandle, IoError> open_folder(const std::filesystem::path& path) {
    FileHandle folder(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) return IoError::from_errno(errno);
    return folder;
}

Result<FileHandle, IoError> open_lock_file(const FileHandle& folder, const char* name) {
    int fd;
    // openat resolves name against the folder's descriptor, so renaming the folder's path after
    // open_folder does not change which folder is used.
    do fd = ::openat(folder.fd(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::from_errno(errno);
    return FileHandle(fd);
}

Result<bool, IoError> try_lock(const FileHandle& file) {
    for (;;) {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; that is the
        // false answer, not an error.
        if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return {boost::system::in_place_value, true};
        if (errno == EWOULDBLOCK) return {boost::system::in_place_value, false};
        if (errno != EINTR) return IoError::from_errno(errno);
    }
}

Result<FileHandle, IoError> open_for_append(const std::filesystem::path& path, unsigned mode) {
    // O_APPEND puts each write at the current end, whatever other writers did in between.
    FileHandle file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file.is_open()) return IoError::from_errno(errno);
    return file;
}

Result<void, IoError> append_to(const FileHandle& file, std::string_view bytes) {
    ssize_t n;
    do n = ::write(file.fd(), bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    // A partial write is not continued, since a second write could land after another thread's
    // line; it is reported as "short write" instead.
    if (static_cast<std::size_t>(n) != bytes.size()) return IoError::own("short write");
    return {};
}

bool entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    // lstat reads a link itself, so a link whose target is missing still exists.
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_socket(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows a link; a missing entry or a failed stat gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace wendaro
