// Relation files and the large-prime graph: where every A and every relation of a sieve run is
// stored, the replay of a saved run, and the count of usable relations.
//
// The two files are a contract with saved runs, byte for byte, little-endian, no header:
//   index file "siqsidx<slot>.bin": 13-byte records {Kind u8, DataStart u32, DataLast u32,
//     LargePrimeOffset u32}, Kind 1 = A record, 2 = relation;
//   data file "siqsdata<slot>.bin": the items' 32-bit words back to back. An A record is its
//     factor indices ascending; a relation is x (sign in bit 31), the B index, its factor-base
//     indices ascending (A's own factors left out), then its two large primes, smaller first,
//     1 standing for none.
// An item holds at most MaxItemWords words and every offset stays below 2^31.
#pragma once

#include "SIQSAuxiliaryUnit.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace qz::siqs {

constexpr std::uint32_t IndexRecordSize = 13;
constexpr std::uint32_t IndexBufferSize = 13312;
constexpr std::uint32_t DataBufferSize = 65536;
constexpr std::uint8_t KindA = 1;
constexpr std::uint8_t KindRelation = 2;

struct TRelationIndexEntry {
    std::uint8_t Kind = 0;
    std::uint32_t DataStart = 0;
    std::uint32_t DataLast = 0;
    std::uint32_t LargePrimeOffset = 0;
};
void PackIndexEntry(const TRelationIndexEntry& e, std::uint8_t out[IndexRecordSize]);
TRelationIndexEntry UnpackIndexEntry(const std::uint8_t in[IndexRecordSize]);

// The large-prime graph: vertices are large primes (1 for "none"), edges relations with two
// different large primes. Full relations plus independent cycles = usable relations.
struct TLargePrimeVertex {
    std::uint32_t Next = 0; // next vertex of the same hash chain, 0 = end
    std::uint32_t Prime = 0;
    std::uint32_t Parent = 0; // union-find parent; during cycle building 0 = not yet reached
    std::uint32_t Degree = 0; // edges at the vertex; during cycle building the tree edge
};

constexpr std::uint32_t VertexHashSize = 4194304;

// Fibonacci hashing to a chain head; the full table has 2^22 heads.
inline std::uint32_t LargePrimeHash(std::uint32_t prime, std::uint32_t bits = 22) {
    return static_cast<std::uint32_t>(prime * 2654435761u) >> (32 - bits);
}

// The chain heads of the vertex hash: zero-filled memory from calloc, so the pages of the 16 MB
// table are only made when first touched (a small run touches few of them).
class TVertexHashTable {
public:
    TVertexHashTable() = default;
    ~TVertexHashTable() { std::free(data_); }
    TVertexHashTable(const TVertexHashTable&) = delete;
    TVertexHashTable& operator=(const TVertexHashTable&) = delete;

    // n zeroed entries (the value must be 0); throws std::bad_alloc when there is no memory.
    void assign(std::size_t n, std::uint32_t) {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
        data_ = static_cast<std::uint32_t*>(std::calloc(n, sizeof(std::uint32_t)));
        if (!data_ && n) throw std::bad_alloc();
        size_ = n;
    }
    // Writes every page of the table. Calloc's pages are made on first touch, and the first
    // touch of a chain head is a read: the page starts as the shared zero page, and the write
    // that follows copies it and flushes the old mapping from every core that runs one of the
    // process's threads. With 15 sieving threads those 4096 flushes of a full table came in the
    // first tenth of a second, under the lock every worker hands its relations over with, and
    // half of the threads stood still for it.
    // The contents stay: a table filled by a resumed run's replay keeps its chains.
    void prefault() {
        constexpr std::size_t PageWords = 4096 / sizeof(std::uint32_t);
        for (std::size_t i = 0; i < size_; i += PageWords) {
            volatile std::uint32_t* word = data_ + i;
            *word = *word;
        }
    }
    // Frees the table; size() becomes 0.
    void clear() {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint32_t& operator[](std::size_t i) { return data_[i]; }
    std::uint32_t operator[](std::size_t i) const { return data_[i]; }

private:
    std::uint32_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct TLargePrimeGraph {
    std::vector<TLargePrimeVertex> VertexTable; // index 0 unused
    std::uint32_t VertexUsed = 1;
    std::uint32_t VertexCapacity = 0;
    TVertexHashTable VertexHash;
    std::uint32_t ComponentCount = 0;
    std::uint32_t VertexCount = 0;
    std::uint32_t FullCount = 0;
    std::uint32_t PartialCount = 0;

    // log2 of the number of chain heads. A full table is 16 MB; a small factor base has few
    // large primes, and a table to match keeps its page faults off short runs.
    std::uint32_t HashBits = 22;
    std::uint32_t HashSize() const { return 1u << HashBits; }
    std::uint32_t Hash(std::uint32_t prime) const { return LargePrimeHash(prime, HashBits); }
    // Empty graph, counters 0, tables allocated.
    void Reset();
    // The table size for a factor base of F primes, then Reset.
    void ResetFor(std::uint32_t factorBaseSize);
    // Frees both tables and zeroes the counters: for a graph that is done with (the matrix step
    // needs the memory more). An edge added later sets the tables up again.
    void Release();
    std::uint32_t RelationCount() const {
        return FullCount + PartialCount + ComponentCount - VertexCount;
    }
};

// The vertex of `prime`, inserted at `newIndex` (which must be below VertexCapacity) if absent.
std::uint32_t FindOrAddVertex(TLargePrimeGraph& g, std::uint32_t prime, std::uint32_t newIndex);
// The vertex of `prime`, or 0 when the graph has none.
std::uint32_t FindVertex(const TLargePrimeGraph& g, std::uint32_t prime);
void AddLargePrimeEdge(TLargePrimeGraph& g, std::uint32_t p, std::uint32_t q);
// Adds one stored relation's large primes to the counters and the graph.
void CountRelation(TLargePrimeGraph& g, std::uint32_t a, std::uint32_t b);

// What reading back a pair of relation files met that it could not use.
struct TReplayCounts {
    std::uint32_t Records = 0;    // index records read (a torn partial record included)
    std::uint32_t BadRecords = 0; // records unusable in themselves: unknown kind, offsets outside
                                  // the data file, torn, failing validation (refused A records
                                  // included) or, in cycle building, failing the arithmetic check
    std::uint32_t DroppedAs = 0;  // A records refused; their relations go with them
    std::uint32_t DroppedRelations = 0; // well-formed relations dropped with their A (or before
                                        // any A)
};

// Visits the records of a pair of relation files in order, checking each: an A record is used
// when it is a valid A of `s` factors (any count from 1 when s is 0); a relation when it is a
// valid item of the A in force. `onA(record, words, count)` and `onRelation(record, words,
// count)` see the accepted ones; the words are copied out of the file, so they stay valid only
// during the call.
struct TRelationWalk {
    TReplayCounts Counts;
    std::uint32_t GoodRecords = 0; // records up to and including the last accepted one
    std::uint32_t DataEnd = 0;     // end of the furthest accepted item: where appends go
};
class TRelationFiles;
TRelationWalk WalkRelationFiles(
    const TRelationFiles& files, std::uint32_t factorBaseSize, std::uint32_t s,
    const std::function<void(std::uint32_t, const std::uint32_t*, std::uint32_t)>& onA,
    const std::function<void(std::uint32_t, const std::uint32_t*, std::uint32_t)>& onRelation);

// The append side of a slot's two files, with their write buffers. Throws EngineError with a
// "SIQS error: ..." message when a write fails or the data file would pass 2^31 - 1 bytes.
class TRelationStore {
public:
    TRelationStore() = default;
    ~TRelationStore();
    TRelationStore(const TRelationStore&) = delete;
    TRelationStore& operator=(const TRelationStore&) = delete;

    // Deletes any old files of the slot ("Can't delete %s") and creates both empty.
    void CreateFresh(const std::filesystem::path& indexPath, const std::filesystem::path& dataPath);
    // Replays existing files into `graph` (reset first) and opens them for appending after their
    // last usable item: a torn or unusable tail (a kill between two flushes) is cut off both
    // files. Every record is checked (WalkRelationFiles); what could not be used is counted.
    // A missing file counts as empty; a symbolic link in its place is refused.
    TReplayCounts OpenForResume(const std::filesystem::path& indexPath,
                                const std::filesystem::path& dataPath, TLargePrimeGraph& graph,
                                std::uint32_t factorBaseSize, std::uint32_t aFactorCount);

    // Appends one item through the write buffers. `entry` describes the item at DataSize();
    // DataSize then grows by byteCount (a multiple of 4, at most MaxItemWords words).
    void StoreAppend(const TRelationIndexEntry& entry, const std::uint32_t* words,
                     std::uint32_t byteCount);
    // An A record: its s factor-base indices, ascending.
    void AppendA(const std::uint32_t* factorIndex, std::uint32_t s);
    // Writes one relation and counts it on `graph`. Returns false (and counts it as dropped) when
    // it has more factor entries than an item can hold.
    bool RelationWrite(TLargePrimeGraph& graph, std::uint32_t xWord, const std::uint32_t* factors,
                       std::uint32_t n, std::uint32_t a, std::uint32_t b, std::uint32_t bIndex);
    // Writes both buffers to their files.
    void StoreFlush();
    // StoreFlush, then fdatasync of the data file before the index file.
    void Sync();
    // StoreFlush and close both files; they are closed even when the flush throws. The
    // destructor flushes what it can and closes without throwing.
    void Close();

    std::uint32_t DataSize() const { return dataSize_; }
    std::uint32_t Dropped() const { return dropped_; }
    bool IsOpen() const { return indexFd_ >= 0; }

private:
    void flushIndex();
    void flushData();
    void writeOut(int fd, const std::string& name, const std::uint8_t* bytes, std::uint32_t count,
                  std::uint64_t& fileSize);
    void openBoth(const std::filesystem::path& indexPath, const std::filesystem::path& dataPath,
                  bool fresh);
    void closeFiles() noexcept;

    int indexFd_ = -1;
    int dataFd_ = -1;
    std::string indexName_, dataName_;
    // File lengths after the last complete write; a failed write is cut back to them.
    std::uint64_t indexFileSize_ = 0;
    std::uint64_t dataFileSize_ = 0;
    bool failed_ = false; // a write failed: the buffers are not written again
    std::vector<std::uint8_t> indexBuf_ = std::vector<std::uint8_t>(IndexBufferSize);
    std::vector<std::uint8_t> dataBuf_ = std::vector<std::uint8_t>(DataBufferSize);
    std::uint32_t indexUsed_ = 0;
    std::uint32_t dataUsed_ = 0;
    std::uint32_t dataSize_ = 0;
    std::uint32_t dropped_ = 0;
};

// A read-only view of a slot's two files (memory mappings), with every record checked against
// the file sizes before it is used.
class TRelationFiles {
public:
    // Opens (without following a symbolic link) and maps both files. Throws EngineError
    // "SIQS error: Can't read <path>: <reason>".
    TRelationFiles(const std::filesystem::path& indexPath, const std::filesystem::path& dataPath);
    // Maps two files already open for reading; the descriptors stay the caller's.
    TRelationFiles(int indexFd, const std::string& indexName, int dataFd,
                   const std::string& dataName);
    ~TRelationFiles();
    TRelationFiles(const TRelationFiles&) = delete;
    TRelationFiles& operator=(const TRelationFiles&) = delete;

    std::uint32_t RecordCount() const {
        return static_cast<std::uint32_t>(indexSize_ / IndexRecordSize);
    }
    // True when the index file ends inside a record.
    bool TornIndex() const { return indexSize_ % IndexRecordSize != 0; }
    TRelationIndexEntry Record(std::uint32_t i) const;
    // Copies the words of an item into `out` (room for MaxItemWords) and sets `wordCount`.
    // False when the offsets are not word offsets inside the data file below 2^31, run
    // backwards, or span more than MaxItemWords words.
    bool ReadItem(const TRelationIndexEntry& e, std::uint32_t* out, std::uint32_t& wordCount) const;
    std::size_t IndexBytes() const { return indexSize_; }
    std::size_t DataBytes() const { return dataSize_; }
    // Lets go of the resident pages of records [0, record) and data bytes [0, dataBytes): a
    // walk through the files then holds only a window of them in memory. What is read again
    // comes back from the page cache.
    void Release(std::uint32_t record, std::size_t dataBytes) const noexcept;

private:
    void map(int indexFd, const std::string& indexName, int dataFd, const std::string& dataName);
    void unmap() noexcept;

    const std::uint8_t* index_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    std::size_t indexSize_ = 0;
    std::size_t dataSize_ = 0;
};

// Checks the shape of a stored item: an A record has 1..MaxAFactors strictly increasing indices
// from 2 (odd primes) to F - 1; a relation has 4..MaxItemWords words, ascending indices below F
// (the sign at most once), a B index below 2^(s-1) and large primes that are 1 or odd, smaller
// first. `s` is the factor count of the A it belongs to.
bool ValidARecord(const std::uint32_t* words, std::uint32_t n, std::uint32_t factorBaseSize);
bool ValidRelationItem(const std::uint32_t* words, std::uint32_t n, std::uint32_t factorBaseSize,
                       std::uint32_t s);

} // namespace qz::siqs
