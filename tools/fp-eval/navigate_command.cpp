// fp-eval navigate: one generated gesture through pv_nav_* as the
// application calls it, with the code of every call.
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "commands.h"
#include "eval_args.h"
#include "fp_ta_standins.h"
#include "fpgen/gesture.h"
#include "fpgen/master.h"
#include "nav/pv_nav.h"
#include "nav_replay.h"
#include "pv_platform/pv_names.h"

namespace fp_eval {

namespace {

constexpr const char* kHelp =
    "usage: fp-eval navigate [--chip T] [--gesture swipe|tap|press] [--direction east|west|south|north]\n"
    "                        [--speed PX] [--travel PX] [--frames N] [--mode M] [--seed S] [--master S]\n"
    "Generates a gesture of a master finger on chip type T's sensor (7-14, default 9) and replays its\n"
    "navigation frames through the navigation: init with the chip's navigation words, mode M (0-7,\n"
    "default 3: X and Y; add 4 for the heavy press), the default navigation words, the gesture's base,\n"
    "then one detection per frame and the last frame again with finger-up, up to the first code.\n"
    "  --gesture    swipe (default), tap or press\n"
    "  --direction  of a swipe on the die (default east: towards higher image columns)\n"
    "  --speed      swipe pixels a frame, 1-4 (default 3); --travel pixels in all (default half the die)\n"
    "  --frames     frames of a tap or press (default 5 and 28)\n"
    "  --seed       the gesture's noise and placement (default 1); --master the finger (default 11)\n"
    "Directions of the codes are those of the navigation frame: right towards higher column index of a\n"
    "frame line, down towards higher line index. Exit status 0, 1 when a navigation call failed, 2 for\n"
    "bad options.\n";

// Maps an option's word to its enum value. An absent option gives the fallback, but a word missing
// from the table throws, so a typing mistake never silently selects the default.
template <class T>
T choose(const Args& a, const std::string& key, const std::map<std::string, T>& names, T fallback) {
    if (!a.has(key)) return fallback;
    const auto it = names.find(a.text(key, ""));
    if (it == names.end()) throw std::invalid_argument("--" + key + " '" + a.text(key, "") + "' is not known");
    return it->second;
}

}  // namespace

int navigate(int argc, char** argv) {
    const Args a(argc, argv, 2, {"help"});
    // Tested before only(), so --help prints the help even beside an option this command does not
    // know.
    if (a.has("help")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    a.only({"chip", "gesture", "direction", "speed", "travel", "frames", "mode", "seed", "master"});
    const auto chip = fpgen::chip_geometry(static_cast<int>(a.integer("chip", 9, 7, 14)));
    fpgen::GestureParams p;
    p.kind = choose<fpgen::GestureKind>(
        a, "gesture",
        {{"swipe", fpgen::GestureKind::Swipe}, {"tap", fpgen::GestureKind::Tap}, {"press", fpgen::GestureKind::Press}},
        fpgen::GestureKind::Swipe);
    p.direction = choose<fpgen::DieDirection>(a, "direction",
                                              {{"east", fpgen::DieDirection::East},
                                               {"west", fpgen::DieDirection::West},
                                               {"south", fpgen::DieDirection::South},
                                               {"north", fpgen::DieDirection::North}},
                                              fpgen::DieDirection::East);
    p.speed = a.real("speed", 3, 1, 4);
    // Here and for frames, 0 is what an absent option yields. It is handed to make_gesture
    // unchanged, so the defaults named in the help are not computed in this function.
    p.travel = a.real("travel", 0, 0, 1000);
    p.frames = static_cast<int>(a.integer("frames", 0, 0, 200));
    p.seed = static_cast<uint64_t>(a.integer("seed", 1, 0, 1L << 40));
    const auto mode = static_cast<uint32_t>(a.integer("mode", PV_NAV_MODE_XY, 0, 7));
    // The finger has a seed of its own, so --seed can vary while the same master is replayed.
    const fpgen::MasterPrint master = fpgen::make_master(static_cast<uint64_t>(a.integer("master", 11, 0, 1L << 40)));
    // The offset keeps the sensor's seed apart from the gesture's: --seed 1 gives the sensor 1001.
    // Changing --seed therefore changes both.
    const fpgen::SensorModel sensor(*chip, p.seed + 1000);
    const fpgen::Gesture g = fpgen::make_gesture(master, sensor, p);

    // The empty fallback for the gesture's name is never printed: without --gesture the kind is
    // Swipe, which takes the other branch.
    std::printf("chip %d (%s), mode %u (%s), %s, %zu frames, expected %s\n", chip->chip_type,
                pv_strchiptype(static_cast<uint32_t>(chip->chip_type)), mode, pv_strnavmode(mode),
                (p.kind == fpgen::GestureKind::Swipe ? "swipe " + a.text("direction", "east") : a.text("gesture", "")).c_str(),
                g.frames.size(), pv_strnav(g.expected_code));
    const uint32_t err = nav_replay::setUp(*chip, mode);
    nav_replay::Replay r;
    // Replay runs only after a successful setup. Otherwise r keeps its initial state and the error
    // is reported further down.
    if (err == 0) r = nav_replay::replay(g);
    for (size_t i = 0; i < r.codes.size(); ++i) {
        // Index frames.size() is the extra finger-up call, which repeats the last frame. With 5
        // frames, indexes 0 to 4 print as frames 1 to 5 and index 5 as "frame 5 (finger up)". A
        // replay that stops early has fewer codes and may never get there.
        const bool up = i == g.frames.size();
        std::printf("frame %zu%s: %s\n", up ? g.frames.size() : i + 1, up ? " (finger up)" : "", pv_strnav(r.codes[i]));
    }
    // A setup error takes precedence, since r.status then describes no replay.
    const uint32_t failed = err != 0 ? err : r.status;
    // The log is written before the failure test, so it appears on stderr for failed and
    // successful runs alike.
    for (const std::string& line : fp_ta_standin::logLines())
        if (line != "\n") std::fprintf(stderr, "%s\n", line.c_str());
    if (failed != 0) {
        std::fprintf(stderr, "fp-eval navigate: navigation failed: %s (%u)\n", pv_strerror(failed), failed);
        return 1;
    }
    // A code that differs from the expected one still exits with 0; a caller has to compare the
    // two printed names.
    std::printf("gesture: %s (expected %s)\n", pv_strnav(r.code), pv_strnav(g.expected_code));
    return 0;
}

}  // namespace fp_eval
