// Compatibility layer: guarded memory and string routines, the small formatter, the heap hook.
#include <gtest/gtest.h>

#include <cstring>

#include "fp_core/cpl.h"
#include "test_heap.h"

namespace {

// Calls the cpl_ routines with literal arguments and compares the buffer or return value they
// leave. The formatting cases look at conversions first and at the capacity limit second. The
// memory and string cases chain several calls on one buffer, so each check relies on the contents
// left by the call before it. The heap case routes cpl_malloc and cpl_free through a TestHeap,
// which counts live blocks and can be told which allocation to fail.
TEST(CplFormat, ConversionsAndDroppedPercent) {
    struct Case {
        const char* format;
        int32_t value;
        const char* want;
    };
    // A percent sign with no known conversion after it vanishes and takes no argument, so "%x%d"
    // with 7 gives "7". The %c case keeps the low byte only: 0x141 becomes 0x41, 'A'. INT32_MIN is
    // included because its magnitude does not fit in an int32_t.
    const Case cases[] = {
        {"%d", -45, "-45"},       {"%d", 0, "0"},          {"a%", 0, "a"},
        {"%x%d", 7, "7"},         {"n%dz", INT32_MIN, "n-2147483648z"},
        {"", 0, ""},              {"%c", 0x141, "A"},
    };
    for (const Case& c : cases) {
        char out[64];
        // The filler makes a missing terminator visible as trailing X characters.
        std::memset(out, 'X', sizeof(out));
        cpl_sprintf(out, sizeof(out), c.format, c.value);
        EXPECT_STREQ(out, c.want) << c.format;
    }
    char out[64];
    cpl_sprintf(out, sizeof(out), "finger_%d_%d_bak.so", 3, 12);
    EXPECT_STREQ(out, "finger_3_12_bak.so");
    cpl_sprintf(out, sizeof(out), "[%s]", "abc");
    EXPECT_STREQ(out, "[abc]");
}

TEST(CplFormat, OutputIsBoundedByItsCapacity) {
    char out[8];
    std::memset(out, 'X', sizeof(out));
    // The capacity counts the terminator: 5 leaves four characters and a zero at out[4], so out[5]
    // must still hold the filler.
    cpl_sprintf(out, 5, "abcdefgh%d", 123);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(out[5], 'X');
}

TEST(CplMemory, CopyRefusesOverlapAndMissingArguments) {
    char buf[16] = "0123456789";
    // Bytes 2 to 4 belong to both ranges. A copy that tolerated overlap would leave "0101234789".
    cpl_memcpy(buf + 2, buf, 5);  // overlapping: nothing copied
    EXPECT_STREQ(buf, "0123456789");
    cpl_memcpy(buf, buf, 5);
    EXPECT_STREQ(buf, "0123456789");
    cpl_memcpy(nullptr, buf, 5);
    cpl_memcpy(buf, nullptr, 5);
    char dst[4] = "xyz";
    cpl_memcpy(dst, buf, 0);
    EXPECT_STREQ(dst, "xyz");
    // Three bytes replace "xyz" and leave the old terminator in dst[3].
    cpl_memcpy(dst, buf, 3);
    EXPECT_STREQ(dst, "012");
    cpl_memset(nullptr, 1, 4);
    cpl_memset(dst, 'q', 0);
    EXPECT_STREQ(dst, "012");
    EXPECT_EQ(cpl_memcmp("ab", "ac", 2) < 0, true);
    EXPECT_EQ(cpl_memcmp("ab", "ab", 2), 0);
}

TEST(CplStrings, NullGuardsAndComparisons) {
    EXPECT_EQ(cpl_strlen(nullptr), 0u);
    EXPECT_EQ(cpl_strlen("abc"), 3u);
    EXPECT_EQ(cpl_strncmp("abc", "abd", 2), 0);
    EXPECT_LT(cpl_strncmp("abc", "abd", 3), 0);
    // The result is the byte difference itself, here -1, not merely a negative number.
    EXPECT_EQ(cpl_strncmp("abc", "abd", 3), 'c' - 'd');
    EXPECT_EQ(cpl_strncmp("abc", "xyz", 0), 0);
    EXPECT_EQ(cpl_strncmp("ab", "ab", 10), 0);
    char buf[16] = "ab";
    EXPECT_EQ(cpl_strcpy(nullptr, "x"), nullptr);
    EXPECT_EQ(cpl_strcpy(buf, buf), buf);
    EXPECT_EQ(cpl_strcat(buf, "cd"), buf);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(cpl_strcat(buf, nullptr), nullptr);
    EXPECT_STREQ(cpl_strcpy(buf, "z"), "z");
    EXPECT_EQ(cpl_printf("%d", 1), 0);
    cpl_assert(0);
}

TEST(CplHeap, FillByteAndFaultInjection) {
    fp_testing::TestHeap heap;
    auto* block = static_cast<uint8_t*>(cpl_malloc(32, 0xA5, __FILE__, "caller", __LINE__));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0xA5);
    EXPECT_EQ(heap.liveBlocks(), 1u);
    cpl_free(block);
    cpl_free(nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
    // Counting starts at this call: the 32-byte block above does not count, the next allocation
    // succeeds and the one after it returns null.
    heap.failNth(2);
    void* first = cpl_malloc(4, 0, __FILE__, "caller", __LINE__);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(cpl_malloc(4, 0, __FILE__, "caller", __LINE__), nullptr);
    cpl_free(first);
    // Failure is now chosen by the function name given as cpl_malloc's fourth argument.
    heap.failFunction("victim");
    EXPECT_EQ(cpl_malloc(4, 0, __FILE__, "victim", __LINE__), nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

}  // namespace
