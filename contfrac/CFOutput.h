// The store of a continued-fraction expansion: a temporary "HLF" file that grows with the text,
// the owner that keeps the last file for Save, and Save's copy.
//
// The text can reach gigabytes (300 million terms), so it never lives in memory: the writer
// streams it through one fixed buffer, and readers take back only a prefix.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qz {

// Owns the output file of the last expansion (CFTempFile). A new expansion deletes the
// previous file first; destroying the owner deletes it too, so a command-line run or a test
// leaves nothing behind in the temporary folder. release() keeps the file on disk instead.
class CFTempFile {
public:
    CFTempFile() = default;
    ~CFTempFile() { discard(); }
    CFTempFile(const CFTempFile&) = delete;
    CFTempFile& operator=(const CFTempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    // Deletes the file (if it is still there) and forgets it.
    void discard();
    // Takes over a finished output file, deleting the one held before.
    void adopt(std::filesystem::path file);
    // Forgets the file without deleting it.
    std::filesystem::path release();

private:
    std::filesystem::path path_;
};

// Writes the expansion text into a fresh temporary file ("HLF" followed by a unique suffix, in
// $TMPDIR or the system's temporary folder). Numbers are written in `base` as GMP writes them:
// lower-case letters, "-" for negatives. A failure to create or write the file raises
// EngineError. A writer destroyed before finish() deletes its file.
class CFWriter {
public:
    explicit CFWriter(int base);
    ~CFWriter();
    CFWriter(const CFWriter&) = delete;
    CFWriter& operator=(const CFWriter&) = delete;

    void put(char c) {
        if (cur_ == end_) flush();
        *cur_++ = c;
    }
    void put(std::string_view text) {
        if (static_cast<std::size_t>(end_ - cur_) < text.size()) {
            putLong(text);
            return;
        }
        std::memcpy(cur_, text.data(), text.size());
        cur_ += text.size();
    }
    void putUnsigned(std::uint64_t v) {
        if (end_ - cur_ < MaxWordDigits) flush();
        if (v < base_) {
            *cur_++ = DigitChars[v];
            return;
        }
        cur_ = writeDigits(cur_, v);
    }
    void putMpz(mpz_srcptr z);

    // Bytes written so far.
    std::uint64_t written() const {
        return flushed_ + static_cast<std::uint64_t>(cur_ - buf_.get());
    }
    int base() const { return static_cast<int>(base_); }

    // Writes out what is buffered, closes the file and hands its path over.
    std::filesystem::path finish();

    static constexpr char DigitChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

private:
    static constexpr std::ptrdiff_t MaxWordDigits = 72; // 64 binary digits and a sign
    static constexpr std::size_t BufferBytes = std::size_t{1} << 20;

    void flush();
    void putLong(std::string_view text);
    char* writeDigits(char* out, std::uint64_t v) const;

    std::uint64_t base_;
    int fd_ = -1;
    std::filesystem::path path_;
    std::unique_ptr<char[]> buf_;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    std::uint64_t flushed_ = 0;
    std::string scratch_; // digits of numbers too long for a machine word
};

// The first `limit` bytes of a file (all of it when shorter); empty when it cannot be read.
std::string ReadFilePrefix(const std::filesystem::path& file, std::size_t limit);

// Save: copies the last output file to `target`, overwriting it and creating missing folders.
// Silent by design; the result only tells whether the copy happened (false also when there is
// no output file yet).
bool SaveCFFile(const CFTempFile& store, const std::filesystem::path& target);

} // namespace qz
