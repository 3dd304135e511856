// Template update after a match: the decisions of the update, the links
// through the stitch anchor, the coverage statistics against a per-pixel
// reference, the order list, and templates that round-trip after each update.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/ridge_images.h"
#include "fp_core/status.h"
#include "fp_core/template_codec.h"
#include "fp_core/template_update.h"
#include "stitch_fixtures.h"
#include "template_builder.h"
#include "test_heap.h"

namespace {

using fp_test::translation;

// Each case builds a template in a Fixture, lays out slots at known shifts with fillStitched, sets
// up a MatchOutcome by hand and calls one update, link, sort or pick function. Results are
// compared with numbers worked out from the shifts, or with a slow reference. Transform components
// are in 1/256 pixel, so a shift of 3 pixels reads as 768 in a record. Slot 0 acts as the anchor
// unless a test moves it through stitch.lastAddedIndex.
constexpr uint32_t kKind10 = 10;  // 80 x 64, full resolution, 50 slots
constexpr uint32_t kKind6 = 6;    // 176 x 64, half resolution, 40 slots

// Owns one template for the length of a scope. The seed is fixed, so the random content repeats
// from run to run, but it depends on the order of draws: an extra query or fill changes what later
// ones contain.
struct Fixture {
    FingerTemplate* t = nullptr;
    std::mt19937 rng{7};
    Fixture(uint32_t kind, uint32_t rows, uint32_t cols, int32_t slots) {
        // A non-fatal check is needed here because the ASSERT macros return from the function,
        // which googletest does not support in constructors. A failed allocation is therefore
        // reported, and the test body still runs.
        EXPECT_EQ(newTemp(&t, slots, fp_test::chipWord(kind, rows, cols)), FP_OK);
    }
    ~Fixture() { deleteTemp(&t); }
    // The query spans the template's whole frame, which the coverage arithmetic in the tests
    // relies on. The caller owns the result and hands it to releaseSet.
    SubTemplate* query(int32_t quality = 50, int32_t area = 70) {
        return fp_test::makeQuerySet(t, rng, 0, 0, t->width, t->height, 40, quality, area);
    }
};

// Returns the buffer at its full computed size. The vector starts zeroed, so bytes the encoder
// does not write still compare equal between two calls.
std::vector<uint8_t> encode(const FingerTemplate* t) {
    std::vector<uint8_t> buf(SizeofFingerTemplate(t));
    uint32_t length = 0;
    EXPECT_EQ(EncodeFingerTemplate(nullptr, buf.data(), &length, t, static_cast<uint32_t>(buf.size())), FP_OK);
    return buf;
}

// The statistics equal the reference, and the template survives the codec with them.
void expectConsistent(FingerTemplate* t, const char* what) {
    // The rebuild comes first, so this helper checks fresh statistics and cannot tell whether the
    // update had already refreshed them. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_EQ(rebuildStitch(t), FP_OK) << what;
    EXPECT_LE(t->pairTableFill, FP_PAIR_TABLE_SIZE) << what;
    const fp_test::CoverageStats ref = fp_test::bruteForceCoverage(t);
    for (int32_t i = 0; i < t->subTemplateCount; ++i) {
        EXPECT_EQ(t->slots[i]->uniqueCoverage, ref.unique[static_cast<size_t>(i)]) << what << " slot " << i;
        EXPECT_EQ(t->slots[i]->overlapCount, ref.overlaps[static_cast<size_t>(i)]) << what << " slot " << i;
    }
    const std::vector<uint8_t> s = encode(t);
    const uint8_t* cursor = s.data();
    uint32_t remaining = static_cast<uint32_t>(s.size());
    FingerTemplate* back = nullptr;
    ASSERT_EQ(DecodeFingerTemplate(&cursor, &remaining, &back, nullptr), 0) << what;
    // comparePersisted gives an empty string when both templates agree, so a failure prints its
    // text.
    EXPECT_EQ(fp_test::comparePersisted(*t, *back), "") << what;
    for (int32_t i = 0; i < t->subTemplateCount; ++i) {
        EXPECT_EQ(back->slots[i]->uniqueCoverage, t->slots[i]->uniqueCoverage) << what << " slot " << i;
    }
    deleteTemp(&back);
}

// ---- The update's decisions on a full template of six slots ----

struct DecisionCase {
    const char* name;
    // The setup may change the template, the outcome, the query and, through the reference, the
    // level that is passed to the update.
    std::function<void(FingerTemplate*, MatchOutcome&, SubTemplate*, int32_t& levelC)> setup;
    int32_t result;  // replaced slot or -1
    int32_t kind;    // update kind out (0 = left as the core preset it)
};

TEST(UpdateTemplateAfterMatch, DecisionsOnAFullTemplate) {
    // Slot 0 the anchor; 1..5 stitched at growing shifts, so each has unique coverage.
    const std::vector<PointI32> offsets = {{0, 0}, {6, 0}, {-6, 0}, {0, 6}, {0, -6}, {6, 6}};
    // Leads into the branch for an unstitched best match. Slot 3 is the one the test body
    // unstitches before a setup runs.
    auto unstitchedBest = [](FingerTemplate*, MatchOutcome& o, SubTemplate*, int32_t&) {
        o.bestSlot = 3;
        o.stitchedMatch = 0;
    };
    const DecisionCase cases[] = {
        {"level c 0", [&](auto* t, auto& o, auto* q, auto& c) { unstitchedBest(t, o, q, c); c = 0; }, -1, 0},
        {"query quality 15", [&](auto* t, auto& o, auto* q, auto& c) { unstitchedBest(t, o, q, c); q->quality = 15; }, -1, 0},
        {"quality 60 against 42", [&](auto* t, auto& o, auto* q, auto& c) {
             // For a slot of quality 60 the border lies between 42 and 43: 42 is exactly 70 % of
             // 60 and is refused, 43 is about 72 % and replaces the slot.
             unstitchedBest(t, o, q, c); t->slots[3]->quality = 60; q->quality = 42; }, -1, 0},
        {"quality 60 against 43", [&](auto* t, auto& o, auto* q, auto& c) {
             unstitchedBest(t, o, q, c); t->slots[3]->quality = 60; q->quality = 43; }, 3, FP_UPDATE_UNSTITCHED_REPLACE},
        {"quality 59 against 16", [&](auto* t, auto& o, auto* q, auto& c) {
             // One point lower in slot quality, a query of 16 is enough although it is only about
             // 27 % of 59, so the relative limit does not apply here. The absolute one still does:
             // 15 was refused above.
             unstitchedBest(t, o, q, c); t->slots[3]->quality = 59; q->quality = 16; }, 3, FP_UPDATE_UNSTITCHED_REPLACE},
        {"exactly 80 % cover", [&](auto* t, auto& o, auto* q, auto& c) {
             // A shift of 16 leaves 64 of 80 columns in common, exactly 80 %, and the limit itself
             // is refused. The next row leaves 65 columns, 81.25 %, and passes.
             unstitchedBest(t, o, q, c); o.bestTransform = translation(-16, 0); }, -1, 0},
        {"just over 80 % cover", [&](auto* t, auto& o, auto* q, auto& c) {
             unstitchedBest(t, o, q, c); o.bestTransform = translation(-15, 0); }, 3, FP_UPDATE_UNSTITCHED_REPLACE},
        {"smaller valid area", [&](auto* t, auto& o, auto* q, auto& c) {
             // One unit less valid area than the slot is enough for a refusal, even with the other
             // conditions as in the accepted rows.
             unstitchedBest(t, o, q, c); q->validArea = t->slots[3]->validArea - 1; }, -1, 0},
        {"no best slot", [&](auto*, auto& o, auto*, auto&) { o.bestSlot = -1; }, -1, 0},
        {"stitched, best slot without unique coverage", [&](auto* t, auto& o, auto*, auto&) {
             // The best slot itself is given up first when it has no unique coverage, before other
             // slots are considered.
             o.bestSlot = 4; o.stitchedMatch = 1; t->slots[4]->uniqueCoverage = 0; }, 4, FP_UPDATE_COVERAGE_REPLACE},
        {"stitched, least covering slot", [&](auto* t, auto& o, auto*, auto&) {
             // Slot 4 keeps positive coverage, so the search moves on to the slot with the least.
             // The query's gain of 0 is enough against slot 2's coverage of 0.
             o.bestSlot = 4; o.stitchedMatch = 1; t->slots[2]->uniqueCoverage = 0; }, 2, FP_UPDATE_COVERAGE_REPLACE},
        {"stitched, valid area breaks the tie", [&](auto* t, auto& o, auto*, auto&) {
             // Slots 2 and 5 tie at coverage 0, and the smaller valid area gives slot 5 up.
             o.bestSlot = 4; o.stitchedMatch = 1; t->slots[2]->uniqueCoverage = 0; t->slots[5]->uniqueCoverage = 0;
             t->slots[5]->validArea = 10; }, 5, FP_UPDATE_COVERAGE_REPLACE},
        {"stitched, overlaps break the tie", [&](auto* t, auto& o, auto*, auto&) {
             // Same tie, but now the slot with more overlaps is given up.
             o.bestSlot = 4; o.stitchedMatch = 1; t->slots[2]->uniqueCoverage = 0; t->slots[5]->uniqueCoverage = 0;
             t->slots[5]->overlapCount = 9; }, 5, FP_UPDATE_COVERAGE_REPLACE},
        {"stitched, the query adds too little: best slot", [&](auto*, auto& o, auto*, auto&) {
             // No slot has coverage as low as the query's gain of 0, so no coverage replacement is
             // found and the best slot is replaced instead, under a kind of its own.
             o.bestSlot = 4; o.stitchedMatch = 1; }, 4, FP_UPDATE_STITCHED_REPLACE},
        {"stitched, too little cover", [&](auto*, auto& o, auto*, auto&) {
             // A vertical shift of 20 leaves 44 of 64 rows in common, about 69 %, so the cover
             // limit holds for stitched matches too.
             o.bestSlot = 4; o.stitchedMatch = 1; o.bestTransform = translation(0, 20); }, -1, 0},
    };
    for (const DecisionCase& c : cases) {
        // Declared outside the inner scope so that it outlives the Fixture. The count of live
        // blocks is then taken after the template has been deleted.
        fp_testing::TestHeap heap;
        {
            Fixture f(kKind10, 64, 80, 6);
            fp_test::fillStitched(f.t, f.rng, offsets, {1, 1, 1, 1, 1, 1});
            // The statistics must be computed before the setup runs, because the setups overwrite
            // single values and a later rebuild would wipe them out.
            ASSERT_EQ(rebuildStitch(f.t), FP_OK);
            // The rows that zero one slot's coverage only have a clear winner if the other
            // stitched slots start above zero.
            for (int32_t i = 1; i < 6; ++i) ASSERT_GT(f.t->slots[i]->uniqueCoverage, 0) << i;
            f.t->slots[3]->stitchedFlag = 0;  // the unstitched best slot of the first rows
            // The two counts differ so that the later check can tell where a new slot's match
            // count came from. The best slot's 7 must be carried over even when slot 2 or 5 is the
            // one replaced.
            f.t->slots[3]->matchCount = 5;
            f.t->slots[4]->matchCount = 7;
            SubTemplate* q = f.query();
            MatchOutcome o;
            o.anchorTransform = translation(0, 0);  // the query sits on the anchor: it adds nothing
            int32_t levelC = 1;
            c.setup(f.t, o, q, levelC);
            // Taken after the setup, whose own changes would otherwise look like changes made by a
            // refused update.
            const std::vector<uint8_t> before = encode(f.t);
            int32_t kind = 0;
            const int32_t got = updateTemplateAfterMatch(f.t, q, &o, &kind, levelC);
            EXPECT_EQ(got, c.result) << c.name;
            EXPECT_EQ(kind, c.kind) << c.name;
            if (c.result < 0) {
                EXPECT_EQ(encode(f.t), before) << c.name;
            } else {
                const SubTemplate* s = f.t->slots[got];
                EXPECT_EQ(s->pointCount, q->pointCount) << c.name;
                EXPECT_EQ(std::memcmp(s->blockBitmap, q->blockBitmap, 200), 0) << c.name;
                // With six slots the ranks run from 0 to 5, and the replacement becomes the
                // newest.
                EXPECT_EQ(s->ageRank, 5) << c.name;
                EXPECT_EQ(s->replacementCount, 1) << c.name;
                // A replacement leaves its 1 in word 1; the append test expects its own in word 2.
                EXPECT_EQ(f.t->trailingWords[1], 1) << c.name;
                if (c.kind != FP_UPDATE_UNSTITCHED_REPLACE) {
                    // Linked to the anchor through the outcome's anchor transform, with B's match count.
                    EXPECT_EQ(s->matchCount, 7) << c.name;
                    // A slot's row holds one record for each lower slot, so entry 0 is the record
                    // against the anchor.
                    const PairTransform& r = f.t->pairs[s->pairRowStart + 0];
                    EXPECT_EQ(r.relation, 0) << c.name;
                    EXPECT_EQ(r.transform.tx, 0) << c.name;
                } else {
                    EXPECT_EQ(f.t->pairs[s->pairRowStart + 0].relation, -1) << c.name;  // its records reset
                }
                // Runs last because its rebuild changes the template that the checks above
                // inspect.
                expectConsistent(f.t, c.name);
            }
            fp_test::releaseSet(&q);
        }
        EXPECT_EQ(heap.liveBlocks(), 0u) << c.name;
    }
}

// ---- Appends ----

TEST(UpdateTemplateAfterMatch, AppendIntoSlot49FillsThePairTableAndRebuildsTheStitch) {
    Fixture f(kKind10, 64, 80, 50);
    std::vector<PointI32> offsets;
    std::vector<int> stitched;
    for (int i = 0; i < 49; ++i) {
        // The shifts stay within -15..15 columns and -11..11 rows, so two frames differ by at most
        // 30 columns and 22 rows and all of them overlap.
        offsets.push_back({(i * 7) % 31 - 15, (i * 5) % 23 - 11});
        // Slots 2, 5, 8 and so on stay unstitched. Slot 4, the best slot below, is stitched, since
        // 4 % 3 is 1.
        stitched.push_back(i % 3 != 2);
    }
    fp_test::fillStitched(f.t, f.rng, offsets, stitched);
    // Slot k takes k records, so slots 0 to 48 take 0 + 1 + ... + 48 = 1176. The fill is one more
    // than that, and slot 49's row starts there.
    ASSERT_EQ(f.t->pairTableFill, 1177);
    // A marker that no rebuild would produce: if the append did not recompute the statistics, the
    // comparison below would find -7.
    for (int i = 0; i < 49; ++i) f.t->slots[i]->uniqueCoverage = -7;  // not yet computed
    SubTemplate* q = f.query();
    MatchOutcome o;
    o.bestSlot = 4;
    o.stitchedMatch = 1;
    o.anchorTransform = translation(3, -2);
    int32_t kind = 0;
    // An append also returns -1, as a refusal does, because no slot was replaced. Only the kind
    // tells them apart.
    EXPECT_EQ(updateTemplateAfterMatch(f.t, q, &o, &kind, 1), -1);
    EXPECT_EQ(kind, FP_UPDATE_APPEND);
    EXPECT_EQ(f.t->subTemplateCount, 50);
    EXPECT_EQ(f.t->pairTableFill, FP_PAIR_TABLE_SIZE);
    EXPECT_EQ(f.t->trailingWords[2], 1);
    EXPECT_EQ(f.t->orderList[49], 49);
    const SubTemplate* s = f.t->slots[49];
    EXPECT_EQ(s->pairRowStart, 1177);
    EXPECT_EQ(s->activeMark, 1);
    EXPECT_EQ(s->ageRank, 49);
    EXPECT_EQ(s->stitchedFlag, 1);  // copied from the best slot, and linked
    EXPECT_EQ(f.t->pairs[1177].relation, 0);
    EXPECT_EQ(f.t->pairs[1177].transform.tx, 3 * 256);
    // A new slot is linked to the anchor alone. Its records against the other slots stay
    // unrelated, stitched or not.
    for (int j = 1; j < 49; ++j) EXPECT_EQ(f.t->pairs[1177 + j].relation, -1) << j;
    // The template is now full: the append rebuilt the statistics.
    const fp_test::CoverageStats ref = fp_test::bruteForceCoverage(f.t);
    // This comparison has to come before expectConsistent, which rebuilds the stitch and would
    // hide stale statistics.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(f.t->slots[i]->uniqueCoverage, ref.unique[static_cast<size_t>(i)]) << i;
    expectConsistent(f.t, "append into slot 49");
    fp_test::releaseSet(&q);
}

TEST(UpdateTemplateAfterMatch, AnAppendThatWouldOverflowThePairTableIsRefused) {
    // Slot 49's row of 49 records needs a fill of at most 1177.
    for (const int32_t fill : {1177, 1178, 1226, 5000, -1}) {
        Fixture f(kKind10, 64, 80, 50);
        std::vector<PointI32> offsets(49, PointI32{1, 1});
        fp_test::fillStitched(f.t, f.rng, offsets, std::vector<int>(49, 0));
        f.t->pairTableFill = fill;
        SubTemplate* q = f.query();
        MatchOutcome o;
        o.bestSlot = 0;
        int32_t kind = 0;
        EXPECT_EQ(updateTemplateAfterMatch(f.t, q, &o, &kind, 1), -1);
        EXPECT_EQ(f.t->subTemplateCount, fill == 1177 ? 50 : 49) << fill;
        EXPECT_EQ(kind, fill == 1177 ? FP_UPDATE_APPEND : 0) << fill;
        // A refused append must not push the fill up: 5000 may stay at 5000, and the accepted case
        // ends at the table size.
        EXPECT_LE(f.t->pairTableFill, std::max(fill, FP_PAIR_TABLE_SIZE)) << fill;
        fp_test::releaseSet(&q);
    }
}

// The four steps work on one template and depend on their order. The append takes the last free
// slot, and only a full template leads to the replacements that follow.
TEST(UpdateTemplateAfterMatch, EveryKindOfUpdateKeepsTheStatisticsAndTheStream) {
    for (const uint32_t kind : {kKind10, kKind6}) {
        const uint32_t cols = kind == kKind10 ? 80 : 176;
        Fixture f(kind, 64, cols, 6);
        const std::vector<PointI32> offsets = {{0, 0}, {6, 0}, {-8, 4}, {14, -6}, {-20, 8}};
        fp_test::fillStitched(f.t, f.rng, offsets, {1, 1, 0, 1, 1});
        struct Step {
            int32_t best, stitched;
            Transform anchor;
            int32_t wantKind;
        };
        const Step steps[] = {
            {1, 1, translation(5, 1), FP_UPDATE_APPEND},             // slot 5: the template is full
            {2, 0, translation(0, 0), FP_UPDATE_UNSTITCHED_REPLACE},
            {4, 1, translation(-3, 2), FP_UPDATE_COVERAGE_REPLACE},  // forced below: no unique coverage
            {3, 1, translation(0, 0), FP_UPDATE_STITCHED_REPLACE},
        };
        for (const Step& st : steps) {
            ASSERT_EQ(rebuildStitch(f.t), FP_OK);
            for (int i = 0; i < f.t->subTemplateCount; ++i) {
                // High values keep the stitched slots from being picked for low coverage. On the
                // anchor the query adds nothing, so the last step finds no candidate and falls
                // back to its best slot.
                if (f.t->slots[i]->stitchedFlag) f.t->slots[i]->uniqueCoverage = 5000 + i;
            }
            // Must follow the loop above, which would overwrite the zero.
            if (st.wantKind == FP_UPDATE_COVERAGE_REPLACE) f.t->slots[st.best]->uniqueCoverage = 0;
            SubTemplate* q = f.query(60, 90);
            MatchOutcome o;
            o.bestSlot = st.best;
            o.stitchedMatch = st.stitched;
            o.anchorTransform = st.anchor;
            int32_t got = 0;
            updateTemplateAfterMatch(f.t, q, &o, &got, 1);
            EXPECT_EQ(got, st.wantKind) << kind;
            expectConsistent(f.t, st.wantKind == 1 ? "append" : "replacement");
            fp_test::releaseSet(&q);
        }
    }
}

// Every allocation of an update may fail: the template is then exactly as it was.
TEST(UpdateTemplateAfterMatch, MemoryShortageLeavesTheTemplateAsItWas) {
    // Four slots are filled, so a capacity of 5 leads to an append and 4 to the replacement
    // branches, each with an unstitched and a stitched match.
    for (const int32_t stitched : {0, 1})
    for (const int32_t slots : {5, 4}) {  // room for an append; full
        fp_testing::TestHeap heap;
        Fixture f(kKind10, 64, 80, slots);
        fp_test::fillStitched(f.t, f.rng, {{0, 0}, {6, 0}, {-8, 4}, {14, -6}}, {1, 1, 1, 1});
        SubTemplate* q = f.query();
        MatchOutcome o;
        o.bestSlot = 2;
        o.stitchedMatch = stitched;
        const std::vector<uint8_t> before = encode(f.t);
        // Fails the first allocation, then the second and so on, until the update runs through
        // without reaching the failing one. A fresh copy each time keeps one round's result out of
        // the next.
        for (uint64_t n = 1;; ++n) {
            FingerTemplate* copy = nullptr;
            const uint8_t* cursor = before.data();
            uint32_t remaining = static_cast<uint32_t>(before.size());
            ASSERT_EQ(DecodeFingerTemplate(&cursor, &remaining, &copy, nullptr), 0);
            // Encoded from the copy itself, so the comparison starts from exactly what the update
            // was given.
            const std::vector<uint8_t> start = encode(copy);
            const uint64_t failuresBefore = heap.failures();
            heap.failNth(n);
            int32_t kind = 0;
            updateTemplateAfterMatch(copy, q, &o, &kind, 1);
            const bool failed = heap.failures() > failuresBefore;
            // Disarmed before encoding and deleting, so a failure still pending cannot strike
            // there.
            heap.failNth(0);
            // A kind other than 0 means the update was carried out despite the failure, and then
            // the template is expected to differ.
            if (failed && kind == 0) {
                EXPECT_EQ(encode(copy), start) << n;
            }
            deleteTemp(&copy);
            if (!failed) break;
            // Stops the loop if failures never end; an update is expected to need fewer than 100
            // allocations.
            ASSERT_LT(n, 100u);
        }
        fp_test::releaseSet(&q);
        // Deleted by hand because the Fixture shares the heap's scope, and its destructor runs
        // only after the block count. That destructor calls deleteTemp on the same pointer again,
        // so deleteTemp must accept what this call leaves there.
        deleteTemp(&f.t);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

// ---- Coverage statistics ----

TEST(RebuildStitch, UniqueCoverageBelow20CountsAsNone) {
    // Slot 1 sits 2 columns right of the anchor: its last 2 columns lie outside
    // the anchor's frame; those of its mask bits are its unique coverage.
    for (const int32_t bits : {19, 20}) {
        Fixture f(kKind10, 64, 80, 4);
        fp_test::fillStitched(f.t, f.rng, {{0, 0}, {2, 0}, {0, 0}}, {1, 1, 0});
        Mat* mask = f.t->slots[1]->byteMask;
        std::memset(mask->data, 0, mask->size);
        // Column 78 is bit 6 of byte 9, lowest bit first, with the mask width used as bytes per
        // row. Shifted by 2 it falls on anchor column 80, the first one outside 0..79. One bit is
        // set in each of the first rows.
        for (int32_t y = 0; y < bits; ++y) mask->data[y * mask->width + 78 / 8] = 1u << (78 % 8);  // column 78
        // These are columns 0 to 7 of row 40, on anchor columns 2 to 9. Counting them would make
        // 19 come out as 27.
        mask->data[40 * mask->width] = 0xFF;  // covered by the anchor: not unique
        ASSERT_EQ(rebuildStitch(f.t), FP_OK);
        EXPECT_EQ(f.t->slots[1]->uniqueCoverage, bits == 19 ? 0 : 20);
        EXPECT_EQ(f.t->slots[2]->uniqueCoverage, 80 * 64);  // unstitched: the whole image
        // Slot 2 lies on the same area but is unstitched, so only the anchor counts as an overlap.
        EXPECT_EQ(f.t->slots[1]->overlapCount, 1);
    }
}

TEST(CoverageGain, CountsWhatNoOtherStitchedSlotCovers) {
    Fixture f(kKind10, 64, 80, 4);
    fp_test::fillStitched(f.t, f.rng, {{0, 0}, {10, 0}, {0, 0}}, {1, 1, 0});
    SubTemplate* q = f.query();
    struct Row {
        Transform at;
        int32_t excluded;
    };
    // The query covers its whole frame; slot 1 lies 10 columns right of the anchor, slot 2 is not stitched.
    const Row rows[] = {
        {translation(0, 0), -1}, {translation(-30, 0), -1}, {translation(-30, 0), 1}, {translation(45, 0), 0},
        {translation(85, 0), -1}, {translation(0, 63), 2}, {translation(-79, -60), -1},
    };
    for (const Row& r : rows) {
        // Reference: pixel by pixel against the anchor's and slot 1's frames.
        int32_t want = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 80; ++x) {
                // The shifts are whole pixels, so the division is exact for negative ones as well.
                const int ax = x + r.at.tx / 256, ay = y + r.at.ty / 256;
                const bool in0 = r.excluded != 0 && ax >= 0 && ax < 80 && ay >= 0 && ay < 64;
                const bool in1 = r.excluded != 1 && ax - 10 >= 0 && ax - 10 < 80 && ay >= 0 && ay < 64;
                want += !(in0 || in1);
            }
        // Gains below 20 pixels count as none, the same threshold rebuildStitch applies to unique
        // coverage.
        EXPECT_EQ(coverageGain(f.t, q, &r.at, r.excluded), want < 20 ? 0 : want) << r.at.tx << " " << r.excluded;
    }
    fp_test::releaseSet(&q);
}

// ---- Links ----

TEST(LinkSubTemplate, RecordsOfTheSlotAndOfTheAnchor) {
    Fixture f(kKind10, 64, 80, 5);
    fp_test::fillStitched(f.t, f.rng, {{0, 0}, {4, 0}, {8, 0}, {12, 0}, {16, 0}}, {1, 1, 1, 1, 1});
    // Moves the anchor to the middle, so that slots can be linked from both sides of it.
    f.t->stitch.lastAddedIndex = 2;
    // A pair is stored once, in the row of the higher slot, so i must be less than k. The
    // transform leads from slot k to slot i.
    auto rec = [&](int i, int k) -> PairTransform& { return f.t->pairs[f.t->slots[k]->pairRowStart + i]; };
    for (int k = 1; k < 5; ++k)
        for (int i = 0; i < k; ++i) rec(i, k) = PairTransform{3, translation(i - k, 0)};
    // Only the relation is cleared. The shift of -2 stays in the record and shows at the end
    // whether it was touched.
    rec(0, 2).relation = -1;
    // s after the anchor: record (2, 4) gets {0, M}; its other records are reset.
    const Transform m0 = translation(7, 1);
    linkSubTemplate(f.t, 4, &m0);
    EXPECT_EQ(rec(2, 4).relation, 0);
    EXPECT_EQ(rec(2, 4).transform.tx, 7 * 256);
    EXPECT_EQ(rec(0, 4).relation, -1);
    EXPECT_EQ(rec(3, 4).relation, -1);
    // s before the anchor: record (1, 2) gets {0, inverse of M}.
    const Transform m1 = translation(-5, 2);
    // M leads from slot 1 to the anchor, but the record leads from slot 2 to slot 1, hence the
    // inverse: (-5, 2) becomes (5, -2). The next step builds on this value.
    linkSubTemplate(f.t, 1, &m1);
    EXPECT_EQ(rec(1, 2).relation, 0);
    EXPECT_EQ(rec(1, 2).transform.tx, 5 * 256);
    EXPECT_EQ(rec(1, 2).transform.ty, -2 * 256);
    EXPECT_EQ(rec(1, 3).relation, -1);
    EXPECT_EQ(rec(0, 1).relation, -1);
    // The anchor itself: its related records are composed with M, unrelated ones left.
    rec(2, 3) = PairTransform{4, translation(-1, 0)};
    const Transform m2 = translation(2, 3);
    linkSubTemplate(f.t, 2, &m2);
    EXPECT_EQ(rec(1, 2).transform.tx, (5 + 2) * 256);  // record after M
    EXPECT_EQ(rec(1, 2).transform.ty, (-2 + 3) * 256);
    EXPECT_EQ(rec(2, 3).transform.tx, (-1 - 2) * 256);  // inverse of M after the record
    EXPECT_EQ(rec(2, 3).transform.ty, -3 * 256);
    EXPECT_EQ(rec(2, 3).relation, 4);
    EXPECT_EQ(rec(0, 2).transform.tx, -2 * 256);  // relation -1: untouched
}

TEST(LinkMatchedSubTemplates, KeptSlotsJoinTheStitchThroughTheQuery) {
    Fixture f(kKind10, 64, 80, 4);
    fp_test::fillStitched(f.t, f.rng, {{0, 0}, {4, 0}, {8, 0}, {0, 0}}, {1, 0, 0, 0});
    MatchOutcome o;
    o.anchorTransform = translation(10, 2);          // query -> anchor
    // The link is the inverse of this shift followed by the anchor transform: (-3, -1) + (10, 2) =
    // (7, 1).
    o.kept[0] = MatchKeptEntry{2, translation(3, 1)};  // query -> slot 2
    o.kept[1] = MatchKeptEntry{77, translation(0, 0)};  // no such slot: ignored
    o.keptCount = 2;
    linkMatchedSubTemplates(f.t, &o);
    EXPECT_EQ(f.t->slots[2]->stitchedFlag, 1);
    // Slot 1 is not among the kept entries, so it must stay outside the stitch.
    EXPECT_EQ(f.t->slots[1]->stitchedFlag, 0);
    const PairTransform& r = f.t->pairs[f.t->slots[2]->pairRowStart + 0];
    EXPECT_EQ(r.relation, 0);
    EXPECT_EQ(r.transform.tx, 7 * 256);  // slot 2 -> query -> anchor
    EXPECT_EQ(r.transform.ty, 1 * 256);
}

// ---- Order and replacement picks ----

TEST(SortSubTemplateOrder, StitchedFirstThenFewerMatchesThenOlder) {
    struct Slot {
        int stitched, matches, age;
    };
    struct Case {
        std::vector<Slot> slots;
        std::vector<int> order, want;
    };
    // In the third case slot 3 leads with one match, slots 1 and 0 tie at two and go by age, and
    // slot 2 comes last despite no matches and the lowest age, because it is unstitched.
    const Case cases[] = {
        // A stitched pick is never displaced by an unstitched slot with fewer matches.
        {{{1, 9, 0}, {0, 1, 1}, {1, 3, 2}}, {0, 1, 2}, {2, 0, 1}},
        {{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}, {2, 1, 0}, {0, 1, 2}},
        {{{1, 2, 3}, {1, 2, 1}, {0, 0, 0}, {1, 1, 2}}, {0, 1, 2, 3}, {3, 1, 0, 2}},
        {{{0, 5, 0}, {1, 5, 1}}, {0, 1}, {1, 0}},
    };
    for (const Case& c : cases) {
        Fixture f(kKind10, 64, 80, static_cast<int32_t>(c.slots.size()));
        // The slots are used without being filled, since the sort is given only the three fields
        // set below and the order list.
        f.t->subTemplateCount = static_cast<int32_t>(c.slots.size());
        for (size_t i = 0; i < c.slots.size(); ++i) {
            f.t->slots[i]->stitchedFlag = c.slots[i].stitched;
            f.t->slots[i]->matchCount = c.slots[i].matches;
            f.t->slots[i]->ageRank = c.slots[i].age;
            f.t->orderList[i] = c.order[i];
        }
        sortSubTemplateOrder(f.t);
        EXPECT_EQ(std::vector<int>(f.t->orderList, f.t->orderList + c.slots.size()), c.want);
    }
}

TEST(PickReplacementSlot, GivenSlotWithoutCoverageElseTheLeastCoveringWhenTheQueryAddsEnough) {
    Fixture f(kKind10, 64, 80, 4);
    fp_test::fillStitched(f.t, f.rng, {{0, 0}, {10, 0}, {-10, 0}, {0, 0}}, {1, 1, 1, 0});
    ASSERT_EQ(rebuildStitch(f.t), FP_OK);
    SubTemplate* q = f.query();
    // Shifted by 40, the query spans columns 40 to 119. The anchor ends at 79 and slot 1 at 89, so
    // it adds 40 columns without slot 1 and only 30 with it.
    const Transform onAnchor = translation(0, 0), farRight = translation(40, 0);
    struct Row {
        int32_t slot, unique1, unique2, unique3;
        const Transform* at;
        int32_t want;
    };
    const Row rows[] = {
        {3, 100, 200, 0, &onAnchor, 3},     // the given slot without unique coverage
        {2, 100, 0, 5120, &onAnchor, 2},
        {3, 100, 200, 5120, &onAnchor, -1},  // on the anchor the query adds nothing
        {3, 0, 200, 5120, &onAnchor, 1},     // a candidate without unique coverage is always reached
        // Far right, without the candidate's own cover, the query adds 40 columns (2560 pixels).
        {3, 2560, 3000, 5120, &farRight, 1},
        {3, 2561, 3000, 5120, &farRight, -1},
    };
    for (const Row& r : rows) {
        // Overwrites the rebuilt values for each row. The pick reads these numbers, while the
        // query's gain still follows from the slot positions.
        f.t->slots[1]->uniqueCoverage = r.unique1;
        f.t->slots[2]->uniqueCoverage = r.unique2;
        f.t->slots[3]->uniqueCoverage = r.unique3;
        EXPECT_EQ(pickReplacementSlot(q, f.t, r.slot, r.at), r.want) << r.slot << " " << r.unique1;
    }
    fp_test::releaseSet(&q);
}

TEST(UpdateStitchPainting, RefusesAMissingTemplate) { EXPECT_EQ(updateStitchPainting(nullptr), FP_ERR_MISSING_ARGUMENT); }

}  // namespace
