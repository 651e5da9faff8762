/*
 * Maps a whole regular file read-only and shared, then closes the descriptor, since the mapping
 * outlives it. The object owns `data` and `size` until reset, a move-assignment or destruction
 * unmaps them.
 */
#include "weights/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace transcribe {

namespace {

constexpr size_t k_readahead_chunk = size_t(1) << 30;

// Gives "what: reason text", or just `what` when strerror offers no text.
std::string with_errno(const char* what, int err) {
    const char* text = std::strerror(err);
    std::string out = what;
    if (text && *text) out += std::string(": ") + text;
    return out;
}

} // namespace

// The source is left empty, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The mapping held here is unmapped before the other's is taken, so it is not lost.
        reset();
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

bool MappedFile::open(const char* path, std::string* reason) {
    // Any earlier mapping is released even when this open then fails.
    reset();
    auto fail = [&](std::string why, int fd) {
        if (fd >= 0) ::close(fd);
        if (reason) *reason = std::move(why);
        return false;
    };
    // Non-blocking: a FIFO put in the file's place must not hold the open; fstat refuses it below.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(with_errno("open failed", errno), -1);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(with_errno("fstat failed", errno), fd);
    // Directories, devices, FIFOs and empty files all stop here, before mmap.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return fail("not a non-empty regular file", fd);
    const size_t len = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(with_errno("mmap failed", errno), fd);
    // The hints' results are ignored; a refused hint only costs read-ahead.
    for (size_t off = 0; off < len; off += k_readahead_chunk)
        ::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(std::min(k_readahead_chunk, len - off)),
                        POSIX_FADV_WILLNEED);
    ::close(fd);
    // Set only on success, so a failed open leaves the object empty.
    data = p;
    size = len;
    return true;
}

void MappedFile::reset() {
    if (data) ::munmap(const_cast<void*>(data), size);
    data = nullptr;
    size = 0;
}

} // namespace transcribe
