// Temporary output file of the continued-fraction expansion: creation, buffered writing, Save.
#include "CFOutput.h"

#include "EngineError.h"

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qz {

namespace {

[[noreturn]] void fileError(const char* what) {
    throw EngineError(std::string(what) + ": " + std::strerror(errno));
}

std::filesystem::path temporaryFolder() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // The error_code overload reports an unusable temporary folder instead of throwing, so the
    // fallback can step in.
    if (ec) dir = "/tmp";
    return dir;
}

// Two decimal digits per table entry: halves the divisions of the common base.
constexpr char DecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

// The process's file-creation mask without changing it (umask() can only be read by setting
// it, which races with other threads); none when the system does not tell.
std::optional<mode_t> currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value after the label is octal text: "0022" parses to 18, and stoul skips the blanks
        // before it.
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return std::nullopt;
}

} // namespace

void CFTempFile::discard() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec); // already gone is fine
    path_.clear();
}

// The old file is deleted before the new path is stored, so passing the path already held would
// delete the very file being adopted.
void CFTempFile::adopt(std::filesystem::path file) {
    discard();
    path_ = std::move(file);
}

std::filesystem::path CFTempFile::release() {
    std::filesystem::path p = std::move(path_);
    // A moved-from path has an unspecified value; clearing it makes empty() true, so the
    // destructor deletes nothing.
    path_.clear();
    return p;
}

CFWriter::CFWriter(int base) : base_(static_cast<std::uint64_t>(base)) {
    assert(base >= 2 && base <= 36);
    std::string name = (temporaryFolder() / "HLFXXXXXX").string();
    // mkstemp replaces the six X characters in place, so it needs a writable string, and the real
    // name is read back from it afterwards.
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) fileError("Cannot create the continued fraction file");
    path_ = name;
    buf_ = std::make_unique<char[]>(BufferBytes);
    cur_ = buf_.get();
    end_ = cur_ + BufferBytes;
}

CFWriter::~CFWriter() {
    // An open descriptor means finish() did not complete; after it has, fd_ is -1 and the file
    // belongs to the caller.
    if (fd_ >= 0) {
        ::close(fd_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

// A write may take only part of the buffer, so the loop continues from where it stopped. A
// completed flush adds to flushed_ exactly what resetting cur_ takes away, leaving written()
// unchanged.
void CFWriter::flush() {
    const char* p = buf_.get();
    while (p < cur_) {
        const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(cur_ - p));
        if (n < 0) {
            if (errno == EINTR) continue;
            fileError("Cannot write the continued fraction file");
        }
        p += n;
        flushed_ += static_cast<std::uint64_t>(n);
    }
    cur_ = buf_.get();
}

// Splits text that exceeds the free room: with 3 bytes free, a 10-byte text puts 3 in the buffer,
// flushes, then puts the other 7.
void CFWriter::putLong(std::string_view text) {
    while (!text.empty()) {
        if (cur_ == end_) flush();
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(end_ - cur_));
        std::memcpy(cur_, text.data(), n);
        cur_ += n;
        text.remove_prefix(n);
    }
}

// Digits are produced from the lowest up, filling tmp from its end, then copied to out, which
// needs room for all of them; putUnsigned ensures that. In base 10, 12345 gives "45", then "23",
// then the single digit "1".
char* CFWriter::writeDigits(char* out, std::uint64_t v) const {
    char tmp[MaxWordDigits];
    char* p = tmp + sizeof tmp;
    if (base_ == 10) {
        while (v >= 100) {
            const std::uint64_t r = v % 100;
            v /= 100;
            p -= 2;
            std::memcpy(p, DecimalPairs + 2 * r, 2);
        }
        if (v >= 10) {
            p -= 2;
            std::memcpy(p, DecimalPairs + 2 * v, 2);
        } else {
            *--p = static_cast<char>('0' + v);
        }
    } else {
        do {
            *--p = DigitChars[v % base_];
            v /= base_;
        } while (v != 0);
    }
    const std::size_t n = static_cast<std::size_t>(tmp + sizeof tmp - p);
    std::memcpy(out, p, n);
    return out + n;
}

void CFWriter::putMpz(mpz_srcptr z) {
    if (mpz_fits_ulong_p(z)) {
        putUnsigned(mpz_get_ui(z));
        return;
    }
    // Negatives never pass the unsigned test above, so small ones are caught here and skip the
    // string conversion.
    if (mpz_sgn(z) < 0 && mpz_size(z) == 1) {
        // A negative number of one limb: its magnitude is a machine word.
        put('-');
        putUnsigned(mpz_getlimbn(z, 0));
        return;
    }
    // mpz_sizeinbase counts neither the sign nor the terminating zero, hence 2 more. It may also
    // be one digit too high, so the text is taken up to its terminator, not by the string's size.
    scratch_.resize(mpz_sizeinbase(z, base()) + 2);
    mpz_get_str(scratch_.data(), base(), z);
    put(std::string_view(scratch_.c_str()));
    if (scratch_.size() > BufferBytes)
        std::string().swap(scratch_); // a huge convergent: give it back
}

std::filesystem::path CFWriter::finish() {
    flush();
    if (::close(fd_) != 0) {
        // Cleared first, so the destructor does not close the descriptor a second time.
        fd_ = -1;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        fileError("Cannot write the continued fraction file");
    }
    fd_ = -1;
    return path_;
}

std::string ReadFilePrefix(const std::filesystem::path& file, std::size_t limit) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    text.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop; the bytes read until then are still
        // returned.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

bool SaveCFFile(const CFTempFile& store, const std::filesystem::path& target) {
    if (store.empty() || target.empty()) return false;
    std::error_code ec;
    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    // create_directories also returns false when the folder already exists, so only ec tells a
    // failure.
    if (ec) return false;
    if (!std::filesystem::copy_file(store.path(), target,
                                    std::filesystem::copy_options::overwrite_existing, ec) ||
        ec)
        return false;
    // The copy takes the private mode of the temporary file; a saved file gets the mode any
    // new file of the user gets.
    if (const std::optional<mode_t> mask = currentUmask()) {
        // With a mask of 022 this gives 0644.
        const auto mode = static_cast<std::filesystem::perms>(0666 & ~*mask);
        // The result in ec is not checked: once the text is copied, a failed mode change still
        // counts as saved.
        std::filesystem::permissions(target, mode, ec);
    }
    return true;
}

} // namespace qz
