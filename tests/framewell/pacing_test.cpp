// Pacing and queue rules driven with made-up times.
#include "framewell/pacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

AVFrame* fakeFrame(intptr_t n) {
    return reinterpret_cast<AVFrame*>(n * 16 + 16);
}

// A full queue whose slot i holds picture i at times[i], head rotated so the
// ring wraps.
FwQueue fullQueue(const std::vector<int64_t>& times, int head, bool delivered, int64_t lastDelivered) {
    FwQueue q{};
    q.head = head;
    for (size_t i = 0; i < times.size(); i++) {
        FwSlot* s = fw_queue_tail(&q);
        s->frame = fakeFrame(static_cast<intptr_t>(i));
        fw_queue_commit(&q, times[i], FwWallTime{times[i] / 1000, (times[i] % 1000) * 1000});
    }
    q.delivered = delivered ? 1 : 0;
    q.lastDeliveredMs = lastDelivered;
    return q;
}

std::vector<int64_t> evenTimes(int64_t t, int64_t step) {
    std::vector<int64_t> v;
    for (int i = 0; i < FW_QUEUE_SLOTS; i++)
        v.push_back(t + step * i);
    return v;
}

std::vector<int64_t> offsets(int64_t t, std::vector<int64_t> v) {
    for (int64_t& x : v)
        x += t;
    return v;
}

struct DropCase {
    const char* name;
    std::vector<int64_t> times;
    int64_t lastDelivered;
    bool delivered;
    int64_t now;
    int expected;
};

TEST(FrameQueue, DropsThePictureLeavingTheSmallestHole) {
    const int64_t epoch = 1765800000000LL; // 2025, milliseconds since 1970: low 32 bits wrap
    std::vector<int64_t> uneven = evenTimes(epoch, 100);
    uneven[7] = epoch + 650; // squeezed: removing it leaves 600..700, the smallest hole
    uneven[8] = epoch + 700;
    std::vector<int64_t> early = evenTimes(epoch, 100);
    early[0] = epoch + 90; // oldest close to its successor
    std::vector<DropCase> cases = {
        // Every hole is 200 ms: the newest queued picture goes.
        {"even holes, small times", evenTimes(1000, 100), 900, true, 2600, 15},
        {"even holes, epoch times", evenTimes(epoch, 100), epoch - 100, true, epoch + 1600, 15},
        {"one squeezed picture", uneven, epoch - 100, true, epoch + 1600, 7},
        // The new picture comes right after the newest: the newest is the one to lose.
        {"new picture right behind the newest", evenTimes(epoch, 100), epoch - 100, true, epoch + 1501, 15},
        // Last delivery just before the oldest: the oldest's hole is the smallest.
        {"delivery just before the oldest", early, epoch - 5, true, epoch + 1600, 0},
        // Two equal smallest holes of 100 ms (positions 3 and 9): the later wins.
        {"tie between two positions",
         offsets(epoch, {0, 100, 200, 220, 300, 400, 500, 600, 700, 750, 800, 900, 1000, 1100, 1200, 1300}),
         epoch - 100, true, epoch + 1400, 9},
        // Nothing handed out yet: the oldest is kept although its loss would
        // leave a small hole; its successor (hole 110 ms) goes.
        {"nothing delivered yet", early, 0, false, epoch + 1600, 1},
    };
    for (const DropCase& c : cases) {
        for (int head : {0, 5, 15}) {
            FwQueue q = fullQueue(c.times, head, c.delivered, c.lastDelivered);
            EXPECT_EQ(fw_queue_drop_position(&q, c.now), c.expected) << c.name << " head " << head;
        }
    }
}

TEST(FrameQueue, MakingSpaceShiftsLaterPicturesAndFreesTheTail) {
    std::vector<int64_t> times = evenTimes(5000, 100);
    times[4] = 5350; // squeezed between 5300 and 5400
    times[5] = 5400;
    FwQueue q = fullQueue(times, 9, true, 4900);
    ASSERT_EQ(fw_queue_make_space(&q, 6600), 4);
    ASSERT_EQ(q.count, FW_QUEUE_SLOTS - 1);
    for (int i = 0; i < q.count; i++) {
        int picture = i < 4 ? i : i + 1;
        EXPECT_EQ(fw_queue_at(&q, i)->frame, fakeFrame(picture)) << i;
        EXPECT_EQ(fw_queue_at(&q, i)->timeMs, times[picture]) << i;
    }
    // The removed picture's object is the free slot the new one goes into.
    EXPECT_EQ(fw_queue_tail(&q)->frame, fakeFrame(4));
    // A queue that is not full is left alone.
    EXPECT_EQ(fw_queue_make_space(&q, 6600), -1);
    EXPECT_EQ(q.count, FW_QUEUE_SLOTS - 1);
}

TEST(FrameQueue, PopExchangesPicturesAndKeepsEveryObject) {
    FwQueue q = fullQueue(evenTimes(100, 10), 14, false, 0);
    FwSlot current{};
    current.frame = fakeFrame(99);
    std::vector<AVFrame*> seen;
    while (fw_queue_pop(&q, &current)) {
        seen.push_back(current.frame);
        EXPECT_EQ(q.lastDeliveredMs, current.timeMs);
    }
    ASSERT_EQ(seen.size(), 16u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(seen[i], fakeFrame(i));
    EXPECT_EQ(q.delivered, 1);
    EXPECT_EQ(q.head, 14);
    // The objects handed in went into the freed slots: nothing lost, nothing twice.
    std::vector<int> uses(100, 0);
    uses[(reinterpret_cast<intptr_t>(current.frame) - 16) / 16]++;
    for (const FwSlot& s : q.slots)
        uses[(reinterpret_cast<intptr_t>(s.frame) - 16) / 16]++;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(uses[i], 1) << i;
    EXPECT_EQ(uses[99], 1);
}

TEST(FrameQueue, TheWarmTailReusesThePictureHandedBackLast) {
    // Three queued pictures (0, 1, 2); the others free. Delivering one hands
    // back picture 99: the next store goes into it, not into the ring's next
    // (coldest) object, and the queued pictures stay as they were.
    FwQueue q = fullQueue(evenTimes(100, 10), 5, true, 0);
    q.count = 3;
    FwSlot current{};
    current.frame = fakeFrame(99);
    ASSERT_EQ(fw_queue_pop(&q, &current), 1);
    EXPECT_EQ(current.frame, fakeFrame(0));
    FwSlot* tail = fw_queue_warm_tail(&q);
    EXPECT_EQ(tail->frame, fakeFrame(99));
    EXPECT_EQ(tail, fw_queue_tail(&q));
    EXPECT_EQ(fw_queue_at(&q, 0)->frame, fakeFrame(1));
    EXPECT_EQ(fw_queue_at(&q, 1)->frame, fakeFrame(2));
    fw_queue_commit(&q, 500, FwWallTime{0, 500000});
    std::vector<int> uses(100, 0);
    uses[(reinterpret_cast<intptr_t>(current.frame) - 16) / 16]++;
    for (const FwSlot& s : q.slots)
        uses[(reinterpret_cast<intptr_t>(s.frame) - 16) / 16]++;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(uses[i], 1) << i;
    EXPECT_EQ(uses[99], 1);
    // With one free place left, the tail is that place itself.
    FwQueue full = fullQueue(evenTimes(100, 10), 2, true, 0);
    full.count = 15;
    AVFrame* before = fw_queue_tail(&full)->frame;
    EXPECT_EQ(fw_queue_warm_tail(&full)->frame, before);
}

TEST(Pacing, BeatFollowsThePollingRateWithinFloorAndCeiling) {
    struct Case {
        int64_t interval;
        int64_t beat;
    } cases[] = {{0, 100}, {1, 100}, {50, 100}, {300, 330}, {2000, 1000}, {86400000, 1000}};
    for (const Case& c : cases) {
        FwPacing p;
        fw_pacing_init(&p);
        int64_t now = 1765800000000LL;
        for (int i = 0; i < 400; i++, now += c.interval)
            fw_pacing_request(&p, now);
        EXPECT_EQ(p.beatMs, c.beat) << c.interval;
        EXPECT_TRUE(std::isfinite(p.requestFps)) << c.interval;
        EXPECT_GT(p.requestFps, 0.0f) << c.interval;
        if (c.interval >= 50 && c.interval <= 2000) {
            EXPECT_NEAR(p.requestFps, 1000.0 / c.interval, 0.05 * 1000.0 / c.interval) << c.interval;
        }
    }
}

TEST(Pacing, FirstRequestOnlySetsTheClockAndTheAverageStartsAt100ms) {
    FwPacing p;
    fw_pacing_init(&p);
    fw_pacing_request(&p, 5000);
    EXPECT_EQ(p.requestAverage, 2400);
    EXPECT_EQ(p.beatMs, 100);
    // One slow poll after the start: (2400*23+12)/24 + 2000 = 4300 -> t 179 -> beat 196.
    fw_pacing_request(&p, 7000);
    EXPECT_EQ(p.requestAverage, 4300);
    EXPECT_EQ(p.beatMs, 196);
}

TEST(Pacing, BeatScheduleAndLateRule) {
    FwPacing p;
    fw_pacing_init(&p);
    p.beatMs = 200;
    const int64_t t = 1765800000000LL;
    EXPECT_TRUE(fw_pacing_beat_due(&p, t));
    fw_pacing_beat(&p, t); // first picture: a full beat from now
    EXPECT_EQ(p.nextBeatMs, t + 200);
    EXPECT_FALSE(fw_pacing_beat_due(&p, t + 199));
    EXPECT_TRUE(fw_pacing_beat_due(&p, t + 200));
    fw_pacing_beat(&p, t + 250); // slightly late: stays on the grid
    EXPECT_EQ(p.nextBeatMs, t + 400);
    fw_pacing_beat(&p, t + 400 + 3 * 200); // exactly three beats late: still on the grid
    EXPECT_EQ(p.nextBeatMs, t + 1200);
    int64_t late = t + 1200 + 3 * 200 + 1; // more than three beats behind: restart
    fw_pacing_beat(&p, late);
    EXPECT_EQ(p.nextBeatMs, late + 200);
}

TEST(Pacing, LatenessOffTheGridTellsKeepingFromRestarting) {
    // Keeping the schedule and restarting it give different next beats only
    // when the lateness is not a whole number of beats.
    struct Case {
        int64_t lateMs, next; // next beat relative to the missed one
    } cases[] = {
        {450, 600},       // 2.25 beats late: on the grid
        {599, 600},       // just under 3 beats: on the grid
        {601, 601 + 200}, // just over 3 beats: restarted
        {730, 730 + 200}, // 3.65 beats: restarted
    };
    const int64_t t = 1765800000000LL;
    for (const Case& c : cases) {
        FwPacing p;
        fw_pacing_init(&p);
        p.beatMs = 200;
        fw_pacing_beat(&p, t - 200);
        ASSERT_EQ(p.nextBeatMs, t);
        fw_pacing_beat(&p, t + c.lateMs);
        EXPECT_EQ(p.nextBeatMs, t + c.next) << c.lateMs;
    }
}

TEST(Pacing, CaptureRateSurvivesZeroAndHugeIntervals) {
    FwPacing p;
    fw_pacing_init(&p);
    fw_pacing_capture(&p, 1000);
    EXPECT_EQ(p.captureAverage, 0);
    fw_pacing_capture(&p, 1000); // 0 ms apart: no rate yet, no division by zero
    EXPECT_EQ(p.captureAverage, 0);
    EXPECT_EQ(p.captureFps, 0.0f);
    fw_pacing_capture(&p, 1040);
    EXPECT_EQ(p.captureAverage, 960);
    EXPECT_FLOAT_EQ(p.captureFps, 25.0f);
    fw_pacing_capture(&p, 1080); // (960*23+12)/24 + 40 = 960
    EXPECT_EQ(p.captureAverage, 960);
    // A gap of 40 days would overflow a 32-bit sum.
    fw_pacing_capture(&p, 1080 + 40LL * 86400000);
    EXPECT_GT(p.captureAverage, 0);
    EXPECT_GT(p.captureFps, 0.0f);
    EXPECT_LT(p.captureFps, 1e-3f);
}

TEST(Pacing, BacklogBurstOnlyAdvancesTheClock) {
    FwPacing p;
    fw_pacing_init(&p);
    int64_t now = 1765800000000LL;
    for (int i = 0; i < 30; i++) {
        if (i % 3 == 0) now += 1;
        EXPECT_EQ(fw_pacing_backlog(&p, now), 0) << i;
    }
    // Exactly 10 ms after the previous one is still part of the burst.
    now += 10;
    EXPECT_EQ(fw_pacing_backlog(&p, now), 0);
    now += 11;
    EXPECT_EQ(fw_pacing_backlog(&p, now), 1);
    EXPECT_EQ(p.started, 1);
    // Once started, bursts pass.
    EXPECT_EQ(fw_pacing_backlog(&p, now), 1);
}

TEST(Pacing, CameraWarmupSkipsFivePictures) {
    FwPacing p;
    fw_pacing_init(&p);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(fw_pacing_warmup(&p, 1000 + 40 * i), 0) << i;
    EXPECT_EQ(p.lastCaptureMs, 1160);
    EXPECT_EQ(fw_pacing_warmup(&p, 1200), 1);
    fw_pacing_capture(&p, 1200);
    EXPECT_EQ(p.captureAverage, 960);
}

TEST(FilePace, EachPictureIsDueAtItsPresentationTimeFromThePictureThatStartedThePace) {
    // Pictures in presentation order (the file's clock, us), when each one
    // arrives (monotonic ms), and when it is due.
    struct Step {
        int64_t pictureUs, arrivesMs, dueMs;
    } steps[] = {
        {5000000, 100, 100},      // the first starts the pace: due at once
        {5200000, 101, 300},      // 200 ms of the file later
        {5400000, 350, 500},      // arriving late does not move the schedule
        {5400000, 501, 500},      // the same time again: due with its predecessor
        {5600900, 502, 700},      // ms counted down from us
        {15600900, 710, 10700},   // exactly the jump limit ahead: still on the pace
        {25600901, 10701, 10701}, // further ahead: restarted
        {25700901, 10705, 10801}, // on the new pace
        {25700900, 10900, 10900}, // a step back restarts
        {25800900, 10901, 11000},
    };
    FwFilePace pace{};
    for (const Step& step : steps)
        EXPECT_EQ(fw_file_pace_due(&pace, step.pictureUs, step.arrivesMs), step.dueMs) << step.pictureUs;
}

} // namespace
