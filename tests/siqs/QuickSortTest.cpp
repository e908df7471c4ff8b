// QuickSort: agreement with std::sort over record widths, sizes and input shapes, bounded work on
// duplicates and on an adversarial comparison, and the refused arguments.
#include "quicksort.h"

#include "EngineError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qz::siqs {
namespace {

// Records of `width` bytes whose key is the first min(width, 4) bytes, little-endian; the rest is
// a payload that must travel with its key.
std::uint32_t KeyWidth = 4;
std::uint64_t Comparisons = 0;

std::uint32_t KeyOf(const void* record) {
    std::uint32_t key = 0;
    std::memcpy(&key, record, KeyWidth);
    return key;
}

int CompareKeys(const void* a, const void* b) {
    ++Comparisons;
    const std::uint32_t ka = KeyOf(a), kb = KeyOf(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

enum class Shape { Random, FewKeys, Sorted, Reversed, AllEqual, OrganPipe };

const char* Name(Shape s) {
    switch (s) {
    case Shape::Random:
        return "random";
    case Shape::FewKeys:
        return "few keys";
    case Shape::Sorted:
        return "sorted";
    case Shape::Reversed:
        return "reversed";
    case Shape::AllEqual:
        return "all equal";
    case Shape::OrganPipe:
        return "organ pipe";
    }
    return "";
}

std::vector<std::uint8_t> MakeRecords(std::uint32_t count, std::uint32_t width, Shape shape,
                                      std::mt19937& rng) {
    const std::uint32_t keyMask = KeyWidth == 4 ? 0xFFFFFFFFu : (1u << (8 * KeyWidth)) - 1;
    std::vector<std::uint8_t> records(std::size_t{count} * width);
    for (std::uint32_t n = 0; n < count; ++n) {
        std::uint32_t key = 0;
        switch (shape) {
        case Shape::Random:
            key = rng();
            break;
        case Shape::FewKeys:
            key = rng() % 5;
            break;
        case Shape::Sorted:
            key = n;
            break;
        case Shape::Reversed:
            key = count - n;
            break;
        case Shape::AllEqual:
            key = 7;
            break;
        case Shape::OrganPipe:
            key = n < count / 2 ? n : count - n;
            break;
        }
        key &= keyMask;
        std::uint8_t* record = &records[std::size_t{n} * width];
        std::memcpy(record, &key, KeyWidth);
        for (std::uint32_t b = KeyWidth; b < width; ++b)
            record[b] = static_cast<std::uint8_t>(rng());
    }
    return records;
}

std::vector<std::string> AsStrings(const std::vector<std::uint8_t>& records, std::uint32_t width) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < records.size(); at += width)
        out.emplace_back(reinterpret_cast<const char*>(&records[at]), width);
    return out;
}

TEST(QuickSort, AgreesWithStdSort) {
    std::mt19937 rng(12345);
    const std::uint32_t widths[] = {1, 2, 3, 4, 8, 12, 16, 24, 32, 40, 100};
    const std::uint32_t sizes[] = {1, 2, 3, 7, 8, 9, 10, 16, 17, 100, 1000, 4099};
    const Shape shapes[] = {Shape::Random,   Shape::FewKeys,  Shape::Sorted,
                            Shape::Reversed, Shape::AllEqual, Shape::OrganPipe};
    for (const std::uint32_t width : widths) {
        KeyWidth = std::min<std::uint32_t>(width, 4);
        for (const std::uint32_t count : sizes) {
            for (const Shape shape : shapes) {
                SCOPED_TRACE(testing::Message()
                             << "width " << width << ", " << count << " " << Name(shape));
                std::vector<std::uint8_t> records = MakeRecords(count, width, shape, rng);
                std::vector<std::string> expected = AsStrings(records, width);
                std::stable_sort(expected.begin(), expected.end(),
                                 [](const std::string& a, const std::string& b) {
                                     return KeyOf(a.data()) < KeyOf(b.data());
                                 });

                QuickSort(records.data(), count, width, CompareKeys);

                std::vector<std::string> sorted = AsStrings(records, width);
                for (std::size_t n = 0; n < sorted.size(); ++n)
                    ASSERT_EQ(KeyOf(sorted[n].data()), KeyOf(expected[n].data())) << "at " << n;
                // The same records, each with its own payload (the order among equal keys is
                // free).
                std::sort(sorted.begin(), sorted.end());
                std::sort(expected.begin(), expected.end());
                ASSERT_EQ(sorted, expected);
            }
        }
    }
}

// Large inputs of every shape, with the comparisons counted: duplicates and presorted runs must
// not make the sort quadratic (that would be thousands of times the bound). Organ pipes are the
// costliest shape for a median-of-three pivot, at about 3.2 n log2 n here.
TEST(QuickSort, LargeInputsSortInNLogNComparisons) {
    std::mt19937 rng(777);
    KeyWidth = 4;
    constexpr std::uint32_t Count = 100000;
    const double bound = 5.0 * Count * std::log2(double{Count});
    for (const Shape shape : {Shape::Random, Shape::FewKeys, Shape::Sorted, Shape::Reversed,
                              Shape::AllEqual, Shape::OrganPipe}) {
        for (const std::uint32_t width : {4u, 24u}) {
            SCOPED_TRACE(testing::Message() << Name(shape) << ", width " << width);
            std::vector<std::uint8_t> records = MakeRecords(Count, width, shape, rng);
            std::vector<std::uint32_t> keys;
            for (std::uint32_t n = 0; n < Count; ++n)
                keys.push_back(KeyOf(&records[n * width]));
            std::sort(keys.begin(), keys.end());

            Comparisons = 0;
            QuickSort(records.data(), Count, width, CompareKeys);
            EXPECT_LT(double(Comparisons), bound);
            for (std::uint32_t n = 0; n < Count; ++n)
                ASSERT_EQ(KeyOf(&records[n * width]), keys[n]) << "at " << n;
        }
    }
}

// A comparison that decides the order of the elements only as it is asked, always in the way
// that makes the chosen pivot as small as possible, so every split is as uneven as it can be.
// The sort must still finish with a correct order and keep its range stack in bounds.
struct Adversary {
    static inline std::vector<std::uint32_t> value;
    static inline std::uint32_t gas = 0;
    static inline std::uint32_t solid = 0;
    static inline std::uint32_t candidate = 0;

    static void Freeze(std::uint32_t item) { value[item] = solid++; }

    static int Compare(const void* a, const void* b) {
        std::uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        if (value[x] == gas && value[y] == gas) Freeze(x == candidate ? x : y);
        if (value[x] == gas)
            candidate = x;
        else if (value[y] == gas)
            candidate = y;
        return value[x] < value[y] ? -1 : value[x] > value[y] ? 1 : 0;
    }
};

TEST(QuickSort, SurvivesAnAdversarialComparison) {
    for (const std::uint32_t count : {9u, 100u, 3000u}) {
        Adversary::gas = count;
        Adversary::solid = 0;
        Adversary::candidate = 0;
        Adversary::value.assign(count, count);
        std::vector<std::uint32_t> items(count);
        for (std::uint32_t n = 0; n < count; ++n)
            items[n] = n;

        QuickSort(items.data(), count, 4, Adversary::Compare);

        for (std::uint32_t n = 1; n < count; ++n)
            ASSERT_LE(Adversary::value[items[n - 1]], Adversary::value[items[n]]) << "at " << n;
    }
}

TEST(QuickSort, RefusesMissingArguments) {
    std::uint32_t data[4] = {3, 1, 2, 0};
    struct Case {
        void* array;
        std::uint32_t count;
        std::uint32_t width;
        int (*compare)(const void*, const void*);
        const char* what;
    } const cases[] = {
        {nullptr, 4, 4, CompareKeys, "no array"},
        {data, 0, 4, CompareKeys, "no elements"},
        {data, 4, 0, CompareKeys, "zero width"},
        {data, 4, 4, nullptr, "no comparison"},
    };
    for (const Case& c : cases) {
        try {
            QuickSort(c.array, c.count, c.width, c.compare);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(), "QSort error") << c.what;
        }
    }
    EXPECT_EQ(data[0], 3u) << "the array is left alone";
}

} // namespace
} // namespace qz::siqs
