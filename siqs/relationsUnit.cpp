// Relation files and the large-prime graph: appending items through the two write buffers,
// reading them back safely from files that may be truncated or damaged, and counting usable
// relations as full relations plus independent cycles of the large-prime graph.
#include "relationsUnit.h"

#include "EngineError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::siqs {

namespace {

// Offsets are stored in 32 bits and read back as signed values, so the data file stays below
// 2^31 bytes.
constexpr std::uint64_t MaxDataBytes = 0x7FFFFFFFu;
// Slot 0 stands for "no vertex". AddLargePrimeEdge grows the table once VertexUsed + 2 reaches the
// capacity, so the first doubling comes at VertexUsed 9998.
constexpr std::uint32_t InitialVertexCapacity = 10000;

// Writes byte by byte, so the stored form depends on neither the host's byte order nor alignment;
// the 13-byte index records put their words at odd addresses. 0x01020304 is stored as 04 03 02 01.
void PutLE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened to 32 unsigned bits before its shift; a plain byte would be promoted to
// int, and a top byte of 0x80 or more would then shift into the sign bit.
std::uint32_t GetLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// The error number comes in as an argument because errno can change during clean-up; callers that
// unmap or truncate first save it before they do.
[[noreturn]] void ThrowIo(const char* what, const std::string& name, int error) {
    throw EngineError(std::string("SIQS error: ") + what + " " + name + ": " + ErrnoText(error));
}

// Mode of new slot files: never world-writable; the umask narrows it further.
constexpr mode_t SlotFileMode = 0644;

// Opens a slot file, or throws "SIQS error: <what> <name>: <reason>". Only a regular file will
// do: opening a FIFO left in a slot file's place would wait forever for a writer.
int OpenSlotFile(const std::string& name, int flags, const char* what) {
    int fd;
    do {
        // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK lets the
        // open return at once on a FIFO, so that the type check below can turn it down.
        fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, SlotFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowIo(what, name, errno);
    struct stat st;
    // The type is asked of the descriptor, not of the path, so the answer holds for the very file
    // that was opened even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw EngineError(std::string("SIQS error: ") + what + " " + name + ": not a regular file");
    }
    return fd;
}

// Doubles the capacity: 0 (a released graph) gives 10000, then 20000, 40000 and so on. Above 2^31
// - 1 the doubled value would not fit in 32 bits, so growth ends there with an exception.
std::uint32_t GrowVertexCapacity(std::uint32_t capacity) {
    if (capacity == 0) return InitialVertexCapacity;
    if (capacity > 0x7FFFFFFFu) throw EngineError("SIQS error: Out of memory");
    return capacity * 2;
}

// Follows Parent links to the root and points every vertex on the way straight at it.
std::uint32_t FindRoot(std::vector<TLargePrimeVertex>& t, std::uint32_t v) {
    // `v` must already have a non-zero Parent. A root is a vertex that is its own parent, which is
    // what ends this loop.
    std::uint32_t root = v;
    while (t[root].Parent != root)
        root = t[root].Parent;
    // The second pass shortens the path. With links 5 -> 3 -> 2 -> 2 the root is 2: vertex 5 is
    // pointed at 2, then vertex 3 already has the root as its parent and the loop stops. Called on
    // the root itself, it changes nothing.
    while (t[v].Parent != root) {
        const std::uint32_t next = t[v].Parent;
        t[v].Parent = root;
        v = next;
    }
    return root;
}

// A test of parity only: it refuses 0 and the other even values, and does not establish that an
// odd value is prime.
bool ValidLargePrime(std::uint32_t p) {
    return p == 1 || (p & 1) != 0;
}

} // namespace

// --- index records -------------------------------------------------------------------------

void PackIndexEntry(const TRelationIndexEntry& e, std::uint8_t out[IndexRecordSize]) {
    // The fields go to offsets 0, 1, 5 and 9, which makes 13 bytes without padding; copying the
    // struct itself would bring the compiler's alignment gaps into the file.
    out[0] = e.Kind;
    PutLE32(out + 1, e.DataStart);
    PutLE32(out + 5, e.DataLast);
    PutLE32(out + 9, e.LargePrimeOffset);
}

// Decodes without judging: an unknown Kind or wild offsets come through as they are, and
// WalkRelationFiles and ReadItem decide on them.
TRelationIndexEntry UnpackIndexEntry(const std::uint8_t in[IndexRecordSize]) {
    TRelationIndexEntry e;
    e.Kind = in[0];
    e.DataStart = GetLE32(in + 1);
    e.DataLast = GetLE32(in + 5);
    e.LargePrimeOffset = GetLE32(in + 9);
    return e;
}

// --- large-prime graph ---------------------------------------------------------------------

void TLargePrimeGraph::ResetFor(std::uint32_t factorBaseSize) {
    // Picks the smallest power of two that is at least 64 times the factor base size, held between
    // 2^16 and 2^22. For 5000 primes the target is 320000: 2^18 = 262144 is too small, so 19 bits
    // are taken. From 32769 primes on it is the full 22 bits.
    std::uint32_t bits = 16;
    while (bits < 22 && (std::uint64_t(1) << bits) < std::uint64_t(factorBaseSize) * 64)
        ++bits;
    // HashBits has to be set before Reset, which sizes the chain heads from it.
    HashBits = bits;
    Reset();
}

// Leaves HashBits alone, so a size chosen by ResetFor survives later resets, such as the one in
// OpenForResume. VertexUsed restarts at 1 because index 0 marks the end of a hash chain.
void TLargePrimeGraph::Reset() {
    VertexCapacity = InitialVertexCapacity;
    VertexTable.assign(VertexCapacity, TLargePrimeVertex{});
    VertexHash.assign(HashSize(), 0);
    VertexUsed = 1;
    ComponentCount = 0;
    VertexCount = 0;
    FullCount = 0;
    PartialCount = 0;
}

void TLargePrimeGraph::Release() {
    // Swapping with an empty vector gives the memory back; clear() alone would keep the capacity
    // allocated.
    std::vector<TLargePrimeVertex>().swap(VertexTable);
    VertexHash.clear();
    VertexCapacity = 0;
    VertexUsed = 1;
    ComponentCount = 0;
    VertexCount = 0;
    FullCount = 0;
    PartialCount = 0;
}

// A released graph has no chain heads, so the empty case is answered before the hash is used as an
// index. The result 0 cannot be mistaken for a vertex, as slot 0 is never handed out.
std::uint32_t FindVertex(const TLargePrimeGraph& g, std::uint32_t prime) {
    if (g.VertexHash.empty()) return 0;
    for (std::uint32_t v = g.VertexHash[g.Hash(prime)]; v != 0; v = g.VertexTable[v].Next)
        if (g.VertexTable[v].Prime == prime) return v;
    return 0;
}

// Needs the chain heads to be allocated. It does not advance VertexUsed: the caller passes the
// next free index and moves the counter on only if that slot was taken.
std::uint32_t FindOrAddVertex(TLargePrimeGraph& g, std::uint32_t prime, std::uint32_t newIndex) {
    std::uint32_t& head = g.VertexHash[g.Hash(prime)];
    for (std::uint32_t v = head; v != 0; v = g.VertexTable[v].Next)
        if (g.VertexTable[v].Prime == prime) return v;
    TLargePrimeVertex& added = g.VertexTable[newIndex];
    // The new vertex goes to the front of its chain. Parent 0 tells AddLargePrimeEdge that the
    // vertex is new, since a vertex already in the graph has a non-zero Parent.
    added.Next = head;
    added.Prime = prime;
    added.Parent = 0;
    added.Degree = 0;
    head = newIndex;
    return newIndex;
}

// Joins two primes by one edge and keeps RelationCount right through the counters. Starting empty,
// edges (1,7) and (1,11) give 3 vertices, 1 component and, once CountRelation has counted them, 2
// partials: 2 + 1 - 3 = 0 cycles. Edge (7,11) then finds both ends under one root, so only the
// partial count rises and the result is 1.
void AddLargePrimeEdge(TLargePrimeGraph& g, std::uint32_t p, std::uint32_t q) {
    if (g.VertexHash.size() != g.HashSize()) {
        // A graph nobody set up: its tables, keeping whatever it has counted.
        g.VertexHash.assign(g.HashSize(), 0);
        // Old vertex contents need no clearing: with all chain heads at 0 no old slot can be
        // reached, and FindOrAddVertex overwrites a slot when it hands it out.
        g.VertexUsed = 1;
        g.VertexCount = g.ComponentCount = 0;
    }
    if (g.VertexTable.size() != g.VertexCapacity) g.VertexTable.resize(g.VertexCapacity);
    // One edge can add two vertices, so room for both is made before either is looked up. Growing
    // later could move the table and leave the `vertex` reference below dangling.
    if (g.VertexCapacity <= g.VertexUsed + 2) {
        const std::uint32_t capacity = GrowVertexCapacity(g.VertexCapacity);
        try {
            g.VertexTable.resize(capacity);
        } catch (const std::bad_alloc&) {
            throw EngineError("SIQS error: Out of memory");
        }
        // The capacity is recorded only after the resize has succeeded, so a failed allocation
        // leaves it matching the table.
        g.VertexCapacity = capacity;
    }
    std::uint32_t roots[2];
    const std::uint32_t primes[2] = {p, q};
    for (int side = 0; side < 2; ++side) {
        const std::uint32_t v = FindOrAddVertex(g, primes[side], g.VertexUsed);
        TLargePrimeVertex& vertex = g.VertexTable[v];
        ++vertex.Degree;
        // A vertex just inserted becomes its own root and counts as a component of its own; only
        // now is its slot used up, so the second side gets the next free index.
        if (vertex.Parent == 0) {
            vertex.Parent = v;
            ++g.VertexUsed;
            ++g.VertexCount;
            ++g.ComponentCount;
            roots[side] = v;
        } else {
            roots[side] = FindRoot(g.VertexTable, v);
        }
    }
    // Equal roots mean the edge closes a cycle, and the component count stays. Different roots
    // mean two components become one.
    if (roots[0] != roots[1]) {
        --g.ComponentCount;
        // The smaller prime stays the root, so the vertex 1 roots its component.
        auto& t = g.VertexTable;
        if (t[roots[0]].Prime < t[roots[1]].Prime)
            t[roots[1]].Parent = roots[0];
        else
            t[roots[0]].Parent = roots[1];
    }
}

void CountRelation(TLargePrimeGraph& g, std::uint32_t a, std::uint32_t b) {
    // Two equal large primes multiply to a square, and (1,1) means there are none; either way the
    // relation is usable without a partner and needs no edge.
    if (a == b) {
        ++g.FullCount;
        return;
    }
    // The edge comes before the counter: if growing the tables throws, PartialCount has not yet
    // counted a relation the graph lacks.
    AddLargePrimeEdge(g, std::min(a, b), std::max(a, b));
    ++g.PartialCount;
}

// --- validation ----------------------------------------------------------------------------

bool ValidARecord(const std::uint32_t* words, std::uint32_t n, std::uint32_t factorBaseSize) {
    if (n == 0 || n > MaxAFactors) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (words[i] < 2 || words[i] >= factorBaseSize) return false;
        // Strictly ascending order also rules out duplicates: 2, 5, 9 passes for a factor base
        // larger than 9, while 2, 5, 5 is refused.
        if (i > 0 && words[i] <= words[i - 1]) return false;
    }
    return true;
}

bool ValidRelationItem(const std::uint32_t* words, std::uint32_t n, std::uint32_t factorBaseSize,
                       std::uint32_t s) {
    // The smallest item is x, the B index and two large primes, hence 4 words. `s` is checked here
    // first because the shift on the next line would be undefined for s = 0.
    if (n < 4 || n > MaxItemWords || s == 0 || s > MaxAFactors) return false;
    // An A of s factors has B indices 0 to 2^(s-1) - 1; for s = 3 the index must be below 4.
    if (words[1] >= (1u << (s - 1))) return false;
    const std::uint32_t last = n - 2; // factors are words[2 .. last)
    for (std::uint32_t i = 2; i < last; ++i) {
        if (words[i] >= factorBaseSize) return false;
        // Equal neighbours are allowed, so a prime that divides more than once can be listed
        // repeatedly. Index 0, the sign, is the exception and may stand only in the first place.
        if (i > 2 && words[i] < words[i - 1]) return false;
        if (i > 2 && words[i] == 0) return false; // the sign at most once
    }
    const std::uint32_t a = words[n - 2], b = words[n - 1];
    return a <= b && ValidLargePrime(a) && ValidLargePrime(b);
}

// --- reading -------------------------------------------------------------------------------

TRelationFiles::TRelationFiles(const std::filesystem::path& indexPath,
                               const std::filesystem::path& dataPath) {
    const std::string indexName = indexPath.string(), dataName = dataPath.string();
    const int indexFd = OpenSlotFile(indexName, O_RDONLY, "Can't read");
    int dataFd = -1;
    // If the second open fails, the first descriptor has no owner yet, so it is closed here before
    // the exception goes on.
    try {
        dataFd = OpenSlotFile(dataName, O_RDONLY, "Can't read");
    } catch (...) {
        ::close(indexFd);
        throw;
    }
    try {
        map(indexFd, indexName, dataFd, dataName);
    } catch (...) {
        ::close(indexFd);
        ::close(dataFd);
        throw;
    }
    // The mappings outlive the descriptors.
    ::close(indexFd);
    ::close(dataFd);
}

TRelationFiles::TRelationFiles(int indexFd, const std::string& indexName, int dataFd,
                               const std::string& dataName) {
    map(indexFd, indexName, dataFd, dataName);
}

void TRelationFiles::map(int indexFd, const std::string& indexName, int dataFd,
                         const std::string& dataName) {
    const int fds[2] = {indexFd, dataFd};
    const std::string* names[2] = {&indexName, &dataName};
    const std::uint8_t** views[2] = {&index_, &data_};
    std::size_t* sizes[2] = {&indexSize_, &dataSize_};
    for (int k = 0; k < 2; ++k) {
        struct stat st;
        if (::fstat(fds[k], &st) != 0) {
            // errno is saved before unmap can change it. The unmapping is done here because a
            // destructor does not run for an object whose constructor throws.
            const int error = errno;
            unmap();
            ThrowIo("Can't read", *names[k], error);
        }
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of 0. An empty file therefore keeps a null view and size 0, which
        // gives RecordCount 0 and makes ReadItem refuse every entry.
        if (size == 0) continue;
        void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fds[k], 0);
        if (view == MAP_FAILED) {
            const int error = errno;
            unmap();
            ThrowIo("Can't read", *names[k], error);
        }
        *views[k] = static_cast<const std::uint8_t*>(view);
        *sizes[k] = size;
    }
}

TRelationFiles::~TRelationFiles() {
    unmap();
}

void TRelationFiles::unmap() noexcept {
    if (index_) ::munmap(const_cast<std::uint8_t*>(index_), indexSize_);
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), dataSize_);
    index_ = data_ = nullptr;
    indexSize_ = dataSize_ = 0;
}

void TRelationFiles::Release(std::uint32_t record, std::size_t dataBytes) const noexcept {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto drop = [page](const std::uint8_t* view, std::size_t size, std::size_t below) {
        // Rounds down to whole pages, so the page still being walked is kept: with 4096-byte
        // pages, a bound of 10000 lets go of 8192 bytes. Nothing is lost, as the views are
        // read-only and backed by the files.
        below = std::min(below, size) / page * page;
        if (view && below) ::madvise(const_cast<std::uint8_t*>(view), below, MADV_DONTNEED);
    };
    drop(index_, indexSize_, std::size_t(record) * IndexRecordSize);
    drop(data_, dataSize_, dataBytes);
}

// Does no range check: `i` must be below RecordCount().
TRelationIndexEntry TRelationFiles::Record(std::uint32_t i) const {
    return UnpackIndexEntry(index_ + std::size_t(i) * IndexRecordSize);
}

bool TRelationFiles::ReadItem(const TRelationIndexEntry& e, std::uint32_t* out,
                              std::uint32_t& wordCount) const {
    // The count is cleared first, so every refusal leaves it at 0. All checks come before the
    // copy, and a refused item therefore writes nothing to `out`.
    wordCount = 0;
    if (e.DataStart % 4 != 0 || e.DataLast % 4 != 0) return false;
    if (e.DataStart > MaxDataBytes || e.DataLast > MaxDataBytes || e.DataLast < e.DataStart)
        return false;
    // DataLast is the offset of the last word, not of the end. With DataStart 40 and DataLast 56
    // the item ends at 60 and has (60 - 40) / 4 = 5 words.
    const std::uint64_t end = std::uint64_t(e.DataLast) + 4;
    if (end > dataSize_) return false;
    const std::uint64_t words = (end - e.DataStart) / 4;
    if (words > MaxItemWords) return false;
    const std::uint8_t* p = data_ + e.DataStart;
    for (std::uint32_t i = 0; i < words; ++i)
        out[i] = GetLE32(p + 4 * i);
    wordCount = static_cast<std::uint32_t>(words);
    return true;
}

TRelationWalk WalkRelationFiles(
    const TRelationFiles& files, std::uint32_t factorBaseSize, std::uint32_t s,
    const std::function<void(std::uint32_t, const std::uint32_t*, std::uint32_t)>& onA,
    const std::function<void(std::uint32_t, const std::uint32_t*, std::uint32_t)>& onRelation) {
    TRelationWalk walk;
    TReplayCounts& counts = walk.Counts;
    std::uint32_t words[MaxItemWords];
    std::uint32_t currentS = 0; // factor count of the A in force, 0 = none
    const std::uint32_t records = files.RecordCount();
    // Items are appended, so the walk goes forward through the data file as well: every 16 MB
    // of data walked (and at the end) the pages behind are let go. At 90 digits the files of a
    // run are over 60 MB, which otherwise stayed resident to the end of the walk.
    constexpr std::uint32_t ReleaseBytes = 16u << 20;
    std::uint32_t released = 0;
    for (std::uint32_t i = 0; i < records; ++i) {
        ++counts.Records;
        const TRelationIndexEntry e = files.Record(i);
        // The offset has not been validated at this point. The second condition keeps a damaged
        // record that points past the end of the file from moving the mark.
        if (e.DataStart >= released + ReleaseBytes && e.DataStart <= files.DataBytes()) {
            files.Release(i, e.DataStart);
            released = e.DataStart;
        }
        std::uint32_t n = 0;
        const bool inFile = files.ReadItem(e, words, n);
        bool accepted = false;
        if (e.Kind == KindA) {
            // Every A record, good or bad, ends the scope of the one before it. `s` = 0 accepts
            // any valid number of factors.
            accepted = inFile && ValidARecord(words, n, factorBaseSize) && (s == 0 || n == s);
            if (accepted) {
                currentS = n;
                if (onA) onA(i, words, n);
            } else {
                // Relations name no A of their own; they belong to the last one read. After a
                // refused A none is in force, so the relations that follow are dropped and not
                // credited to an earlier A.
                currentS = 0;
                ++counts.BadRecords;
                ++counts.DroppedAs;
            }
        } else if (e.Kind == KindRelation) {
            // The large primes are the item's last two words. Without an A in force the item
            // is only checked for its shape, to tell a dropped relation from a damaged one.
            const bool shaped =
                inFile && n >= 4 && e.LargePrimeOffset == e.DataLast - 4 &&
                ValidRelationItem(words, n, factorBaseSize, currentS ? currentS : MaxAFactors);
            if (!shaped) {
                // A damaged relation costs only itself: the A stays in force for the records after
                // it.
                ++counts.BadRecords;
            } else if (currentS == 0) {
                ++counts.DroppedRelations;
            } else {
                accepted = true;
                if (onRelation) onRelation(i, words, n);
            }
        } else {
            ++counts.BadRecords;
        }
        if (accepted) {
            // Takes in the unusable records before the last accepted one. If records 0, 1 and 3
            // are accepted and 2 and 4 are not, the value is 4: record 2 stays in the file and
            // only record 4 belongs to the tail.
            walk.GoodRecords = i + 1;
            walk.DataEnd = std::max(walk.DataEnd, e.DataLast + 4);
        }
    }
    // RecordCount rounds down, so the loop never saw the partial record at the end; it is counted
    // here.
    if (files.TornIndex()) {
        ++counts.Records;
        ++counts.BadRecords;
    }
    files.Release(records, files.DataBytes());
    return walk;
}

// --- writing -------------------------------------------------------------------------------

TRelationStore::~TRelationStore() {
    // After a failed write the buffers must not be written again, so the files are only closed.
    if (!failed_ && IsOpen()) {
        try {
            StoreFlush();
        } catch (...) {
            // Nothing to report from a destructor; the next replay cuts off a torn tail.
        }
    }
    closeFiles();
}

void TRelationStore::closeFiles() noexcept {
    if (indexFd_ >= 0) ::close(indexFd_);
    if (dataFd_ >= 0) ::close(dataFd_);
    indexFd_ = dataFd_ = -1;
}

void TRelationStore::openBoth(const std::filesystem::path& indexPath,
                              const std::filesystem::path& dataPath, bool fresh) {
    // Closes without flushing, and the buffers are emptied below: items of an earlier pair must be
    // flushed before another pair is opened.
    closeFiles();
    indexName_ = indexPath.string();
    dataName_ = dataPath.string();
    // Fresh files must not exist yet (O_EXCL). A resume needs read access too, because the same
    // descriptors are mapped for the replay. O_APPEND sends each write to the current end of the
    // file.
    const int flags =
        fresh ? (O_WRONLY | O_APPEND | O_CREAT | O_EXCL) : (O_RDWR | O_APPEND | O_CREAT);
    const char* what = fresh ? "Can't create" : "Can't open";
    indexFd_ = OpenSlotFile(indexName_, flags, what);
    try {
        dataFd_ = OpenSlotFile(dataName_, flags, what);
    } catch (...) {
        // IsOpen looks at the index descriptor alone, so the index file may not stay open without
        // its data file.
        closeFiles();
        throw;
    }
    std::fill(indexBuf_.begin(), indexBuf_.end(), 0);
    std::fill(dataBuf_.begin(), dataBuf_.end(), 0);
    indexUsed_ = dataUsed_ = 0;
    dataSize_ = 0;
    dropped_ = 0;
    indexFileSize_ = dataFileSize_ = 0;
    failed_ = false;
}

void TRelationStore::CreateFresh(const std::filesystem::path& indexPath,
                                 const std::filesystem::path& dataPath) {
    closeFiles();
    for (const auto* path : {&indexPath, &dataPath}) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link in the slot's place is deleted and
        // its target left untouched. A dangling link is found as well.
        const auto status = std::filesystem::symlink_status(*path, ec);
        if (std::filesystem::exists(status) || std::filesystem::is_symlink(status)) {
            std::filesystem::remove(*path, ec);
            if (ec) throw EngineError("Can't delete " + path->string());
        }
    }
    openBoth(indexPath, dataPath, true);
}

TReplayCounts TRelationStore::OpenForResume(const std::filesystem::path& indexPath,
                                            const std::filesystem::path& dataPath,
                                            TLargePrimeGraph& graph, std::uint32_t factorBaseSize,
                                            std::uint32_t aFactorCount) {
    openBoth(indexPath, dataPath, false);
    graph.Reset();
    TRelationWalk walk;
    try {
        // The sizes are copied out because the mappings end with the inner block. They are gone
        // before the truncation below, as touching a mapped page past a file's new end raises
        // SIGBUS.
        std::size_t indexBytes = 0, dataBytes = 0;
        {
            TRelationFiles files(indexFd_, indexName_, dataFd_, dataName_);
            indexBytes = files.IndexBytes();
            dataBytes = files.DataBytes();
            walk =
                WalkRelationFiles(files, factorBaseSize, aFactorCount, nullptr,
                                  [&graph](std::uint32_t, const std::uint32_t* w, std::uint32_t n) {
                                      CountRelation(graph, w[n - 2], w[n - 1]);
                                  });
        }
        // Cut off what follows the last usable item, so that appends continue right after it
        // and no stale record can later point into new data.
        const off_t indexEnd = off_t(walk.GoodRecords) * IndexRecordSize;
        // The index is cut before the data: an interruption between the two leaves surplus data,
        // not kept records that point at data already removed.
        if (static_cast<std::size_t>(indexEnd) != indexBytes &&
            ::ftruncate(indexFd_, indexEnd) != 0)
            ThrowIo("Can't write", indexName_, errno);
        if (walk.DataEnd != dataBytes && ::ftruncate(dataFd_, off_t(walk.DataEnd)) != 0)
            ThrowIo("Can't write", dataName_, errno);
    } catch (...) {
        closeFiles();
        throw;
    }
    // dataSize_ is where the next item starts, buffered bytes included; dataFileSize_ is only what
    // has reached the file. With the buffers empty the two agree.
    dataSize_ = walk.DataEnd;
    indexFileSize_ = std::uint64_t(walk.GoodRecords) * IndexRecordSize;
    dataFileSize_ = walk.DataEnd;
    return walk.Counts;
}

void TRelationStore::StoreAppend(const TRelationIndexEntry& entry, const std::uint32_t* words,
                                 std::uint32_t byteCount) {
    if (!IsOpen()) throw EngineError("SIQS error: relation files are not open");
    if (byteCount == 0 || byteCount % 4 != 0 || byteCount > MaxItemWords * 4)
        throw EngineError("SIQS error: relation item of " + std::to_string(byteCount) + " bytes");
    if (std::uint64_t(dataSize_) + byteCount > MaxDataBytes)
        throw EngineError("SIQS error: relation data file is full (2 GiB)");
    // Room is made before anything is packed, so a flush that throws leaves the new item out of
    // both buffers. The test uses >=, so the index buffer is written out at 1023 records (13299
    // bytes), one short of its size.
    if (indexUsed_ + IndexRecordSize >= IndexBufferSize) flushIndex();
    if (dataUsed_ + byteCount >= DataBufferSize) flushData();
    PackIndexEntry(entry, indexBuf_.data() + indexUsed_);
    indexUsed_ += IndexRecordSize;
    std::uint8_t* out = dataBuf_.data() + dataUsed_;
    for (std::uint32_t i = 0; i < byteCount / 4; ++i)
        PutLE32(out + 4 * i, words[i]);
    dataUsed_ += byteCount;
    dataSize_ += byteCount;
}

void TRelationStore::AppendA(const std::uint32_t* factorIndex, std::uint32_t s) {
    if (s == 0 || s > MaxAFactors)
        throw EngineError("SIQS error: A record of " + std::to_string(s) + " factors");
    TRelationIndexEntry e;
    e.Kind = KindA;
    e.DataStart = dataSize_;
    // For 3 factors at offset 100 the words lie at 100, 104 and 108, so DataLast is 108.
    e.DataLast = dataSize_ + 4 * s - 4;
    e.LargePrimeOffset = 0;
    StoreAppend(e, factorIndex, 4 * s);
}

bool TRelationStore::RelationWrite(TLargePrimeGraph& graph, std::uint32_t xWord,
                                   const std::uint32_t* factors, std::uint32_t n, std::uint32_t a,
                                   std::uint32_t b, std::uint32_t bIndex) {
    // Refused before anything is stored, so neither the files nor the graph see the relation. The
    // limit also keeps the copy below within `words`.
    if (n > MaxRelationFactors) {
        ++dropped_;
        return false;
    }
    std::uint32_t words[MaxItemWords];
    words[0] = xWord;
    words[1] = bIndex;
    std::copy(factors, factors + n, words + 2);
    words[n + 2] = std::min(a, b);
    words[n + 3] = std::max(a, b);
    TRelationIndexEntry e;
    e.Kind = KindRelation;
    e.DataStart = dataSize_;
    // With 5 factors at offset 200 the large primes start at 200 + 4 * 7 = 228, the last word is
    // at 232 and the item takes 36 bytes. The replay insists on this relation, LargePrimeOffset =
    // DataLast - 4.
    e.LargePrimeOffset = dataSize_ + 4 * (2 + n);
    e.DataLast = dataSize_ + 4 * (n + 3);
    StoreAppend(e, words, 4 * (n + 4));
    // Counted only after the append has succeeded, so the graph does not count a relation the
    // store refused.
    CountRelation(graph, a, b);
    return true;
}

void TRelationStore::writeOut(int fd, const std::string& name, const std::uint8_t* bytes,
                              std::uint32_t count, std::uint64_t& fileSize) {
    if (failed_) throw EngineError("SIQS error: Can't write " + name + ": an earlier write failed");
    std::uint32_t done = 0;
    while (done < count) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
        // interrupted by a signal is simply repeated.
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            const int error = n < 0 ? errno : ENOSPC;
            // Take back the partial write, so the file ends on a complete item; what is in the
            // buffers is not written again.
            failed_ = true;
            if (::ftruncate(fd, off_t(fileSize)) != 0) {
                // The replay cuts off a torn tail anyway.
            }
            ThrowIo("Can't write", name, error);
        }
        done += static_cast<std::uint32_t>(n);
    }
    // Moves on only when the whole buffer is written; until then it holds the length a failed
    // write is cut back to.
    fileSize += count;
}

void TRelationStore::flushIndex() {
    if (indexUsed_ == 0) return;
    writeOut(indexFd_, indexName_, indexBuf_.data(), indexUsed_, indexFileSize_);
    // Reached only when the write succeeded. The used count goes back to 0 here, so the same
    // records are not written twice.
    std::fill_n(indexBuf_.begin(), indexUsed_, 0);
    indexUsed_ = 0;
}

void TRelationStore::flushData() {
    if (dataUsed_ == 0) return;
    writeOut(dataFd_, dataName_, dataBuf_.data(), dataUsed_, dataFileSize_);
    std::fill_n(dataBuf_.begin(), dataUsed_, 0);
    dataUsed_ = 0;
}

void TRelationStore::StoreFlush() {
    if (!IsOpen()) return;
    // Data before index: a record on disk then never points past the data written with it.
    flushData();
    flushIndex();
}

void TRelationStore::Sync() {
    if (!IsOpen()) return;
    StoreFlush();
    // The data is made durable first, so that index records forced to disk by this call refer to
    // items that are already there.
    if (::fdatasync(dataFd_) != 0) ThrowIo("Can't write", dataName_, errno);
    if (::fdatasync(indexFd_) != 0) ThrowIo("Can't write", indexName_, errno);
}

void TRelationStore::Close() {
    if (!IsOpen()) return;
    try {
        // After an earlier failure there is no flush attempt, which would run into the failed
        // state again; the descriptors are still closed.
        if (!failed_) StoreFlush();
    } catch (...) {
        closeFiles();
        throw;
    }
    closeFiles();
}

} // namespace qz::siqs
