// fp-eval accuracy: enrolment and authentication through the algorithm
// adapter exactly as the fingerprint application calls it, on a generated
// set (or one written by fpgen-tool dataset), with failure-to-enrol, FAR and
// FRR per safe class and score threshold. Workers are processes: the adapter
// keeps module state.
#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "eval_args.h"
#include "fp_core/mat.h"
#include "fp_ta_standins.h"
#include "fpgen/dataset.h"
#include "pv_algo.h"

namespace fp_eval {

namespace {

// Measures how often the adapter fails to enrol a finger, rejects the right one or accepts a wrong
// one. accuracy() loads or generates a set, settles one calibration in the parent, and then forks
// workers twice: first to enrol, then to probe, since the probes need the records and the lists of
// used samples. Within a worker each unit of work runs in a further fork (isolated), so what it
// changes in the adapter is lost when it ends and its results travel back through the worker's
// pipe. The parent files them in `enrolled` and `tasks`, and every printed rate and the gate are
// computed from those two.
constexpr const char* kHelp =
    "usage: fp-eval accuracy [--chip T] [--fingers F] [--impressions I] [--seed S] | [--dataset DIR]\n"
    "                        [--workers W] [--safe-classes LIST] [--gate]\n"
    "Enrols every finger through the algorithm adapter (pv_algo_pre_enroll, then\n"
    "pv_algo_get_acquired_info and pv_algo_enroll over its impressions until no sample remains;\n"
    "running out of impressions is a failure to enrol), stores it (status 1, pv_algo_get_finger_pdu),\n"
    "then authenticates every impression not used for enrolment against every group of 5 fingers\n"
    "(pv_algo_set_active_group, pv_algo_add of the group's records afresh, operation 1, study 1).\n"
    "  --chip T            generated set: chip type (7-14, default 11)\n"
    "  --fingers F         generated set: fingers (default 60)\n"
    "  --impressions I     generated set: impressions per finger (default 16)\n"
    "  --seed S            generated set: seed (default 1)\n"
    "  --dataset DIR       read a set written by 'fpgen-tool dataset' instead (base.raw, truth.csv, frames)\n"
    "  --workers W         worker processes (default: the online CPUs, at most 64)\n"
    "  --safe-classes L    comma list of safe classes 0-4 to run (default 0,1,2,3,4)\n"
    "  --gate              exit 1 unless, at the default safe class 2, failure to enrol <= 10 %,\n"
    "                      FRR <= 10 % over probes at least half inside the enrolled windows, no false accept\n"
    "Prints the failure-to-enrol rate, score histograms, FAR and FRR per safe class and score threshold,\n"
    "and FRR at FAR <= 1e-3, 1e-4 and 2e-5 ('bound only' where fewer than 3/FAR impostor attempts ran).\n"
    "Exit status 0, 1 for a failed gate or a failed worker, 2 for bad options or input.\n";

// Finger f (from 0) belongs to group f / 5 + 1, so fingers 0-4 form group 1 and 5-9 group 2.
// Enrolment, the probe loop and isGenuine each work this out for themselves and must stay in step.
constexpr uint32_t kGroupSize = 5;
constexpr size_t kWarmUpFrames = 420;  // past the calibration's learning (frame_num stops at 400)
// The values are tried in ascending order, which also decides ties in the search for the best
// operating point. The lowest, 1, is the threshold the gate uses.
constexpr int kScoreThresholds[] = {1, 5, 10, 15, 20, 30, 40, 60, 80};

// Kept at the index of its finger number. When enrolment fails, enrolled stays false, but used
// still lists the samples that were tried.
struct Finger {
    bool enrolled = false;
    std::vector<uint8_t> record;
    std::vector<size_t> used;  // samples consumed by its enrolment
    uint32_t id = 0;
};

// The parent fills in the first three fields before the workers are forked; the last three come
// back through the pipe. A result of 0 means a match, and matched is then compared with
// Finger::id.
struct Attempt {
    uint32_t probe = 0;  // sample index
    uint32_t group = 0;
    uint32_t safe_class = 0;
    uint32_t result = 0;
    int32_t score = 0;
    uint32_t matched = 0;
};

std::vector<uint16_t> readRaw(const std::string& path, size_t pixels) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the stream failed but not at its end, which is the
    // case caught here. A file of the wrong length is caught by the size check below, which also
    // keeps the conversion loop inside the buffer.
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path);
    if (bytes.size() != pixels * 2)
        throw std::invalid_argument(path + " holds " + std::to_string(bytes.size()) + " bytes, not " +
                                    std::to_string(pixels * 2));
    std::vector<uint16_t> out(pixels);
    // Pixels are stored low byte first: the bytes 34 12 (hex) become 0x1234, whatever the byte
    // order of the host.
    for (size_t i = 0; i < pixels; ++i) out[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// A set written by fpgen-tool dataset: truth.csv names every frame and its pose.
fpgen::Dataset readDataset(const std::string& dir) {
    std::ifstream truth(dir + "/truth.csv");
    if (!truth) throw std::invalid_argument("no " + dir + "/truth.csv");
    fpgen::Dataset set;
    std::string line;
    // The first line holds the column names and is dropped.
    std::getline(truth, line);
    int chip = -1;
    while (std::getline(truth, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
        // The columns used are 0 (file name), 1 to 3 and 6 to 8; the count guards those accesses.
        // getline yields no cell for an empty last column, so a row that ends in a comma counts
        // one cell fewer.
        if (f.size() < 14) throw std::invalid_argument("truth.csv: short line '" + line + "'");
        fpgen::Sample s;
        s.finger = std::stoi(f[1]);
        s.impression = std::stoi(f[2]);
        // The first data row fixes the chip type and with it the geometry of the whole set. Later
        // frames are sized by it, and readRaw refuses a file with any other number of pixels.
        if (chip < 0) {
            chip = std::stoi(f[3]);
            const auto geo = fpgen::chip_geometry(chip);
            if (!geo) throw std::invalid_argument("truth.csv: unknown chip type " + f[3]);
            set.geometry = *geo;
        }
        s.params.pose = {std::stod(f[6]), std::stod(f[7]), std::stod(f[8])};
        s.frame.rows = set.geometry.rows;
        s.frame.cols = set.geometry.cols;
        s.frame.pixels = readRaw(dir + "/" + f[0], static_cast<size_t>(set.geometry.pixels()));
        set.samples.push_back(std::move(s));
    }
    if (set.samples.empty()) throw std::invalid_argument(dir + "/truth.csv lists no frame");
    set.base.rows = set.geometry.rows;
    set.base.cols = set.geometry.cols;
    set.base.pixels = readRaw(dir + "/base.raw", static_cast<size_t>(set.geometry.pixels()));
    return set;
}

// The application's configuration for a kavro chip type: geometry words and
// the defaults of its configuration.
pv_algo_config_t configFor(const fpgen::ChipGeometry& geo) {
    static const struct {
        int type;
        uint32_t chip_info, ext;
    } kChips[] = {{7, 0x58100035, 800},  {8, 0x36160005, 800},  {9, 0x36160005, 800},  {10, 0x2814004D, 800},
                  {11, 0x421C0015, 400}, {12, 0x580D803D, 800}, {13, 0x3C100015, 400}, {14, 0x28100055, 800}};
    pv_algo_config_t c{};
    for (const auto& k : kChips) {
        if (k.type == geo.chip_type) {
            c.chip_info = k.chip_info;
            c.chip_info_ext = k.ext;
        }
    }
    // No row of the table has a chip_info of 0, so 0 here means that no row matched.
    if (c.chip_info == 0) throw std::invalid_argument("chip type " + std::to_string(geo.chip_type) + " is not a kavro type (7-14)");
    std::memcpy(c.sensor_id, "fp-eval", 7);
    c.chip_series = 1;
    c.max_fingers = 32;
    c.max_fingers_per_user = kGroupSize;
    c.enrolling_min_templates = 8;
    c.valid_image_quality_threshold = 25;
    // The limit depends on the pixel count: a window of exactly 100 x 100 = 10000 pixels still
    // gets 75, and one of 10001 or more gets 65.
    c.valid_image_area_threshold = geo.rows * geo.cols > 10000 ? 65 : 75;
    c.duplicate_finger_overlay_score = 70;
    c.increase_rate_between_stitch_info = 15;
    c.forbidden_duplicate_finger = 0;
    c.template_order = 0;
    return c;
}

// The base frame is taken by value because pv_algo_calibration gets a writable pointer; the
// caller's set keeps its own copy. This has to run once in the parent before any fork, so that
// every worker inherits the same initialised adapter.
void startAdapter(const pv_algo_config_t& config, fpgen::Frame base) {
    uint8_t bytes[PV_ALGO_CONFIG_SIZE];
    pv_algo_config_pack(&config, bytes);
    if (pv_algo_init(bytes) != 0) throw std::runtime_error("pv_algo_init failed");
    pv_algo_init_calibration_kr_and_framenum();
    if (pv_algo_calibration(base.pixels.data(), static_cast<uint32_t>(base.pixels.size())) != 0)
        throw std::runtime_error("pv_algo_calibration refused the base frame");
}

// Enrols one finger in a fresh list of its group. Every enrolment runs in a
// process forked from the same state, so the stand-in's random source would
// hand each the same bytes and every finger the same id, and a group's list
// would then take only one of its records. The finger's own number (plus 1,
// never 0) is queued as the id's random bytes instead.
Finger enrol(const fpgen::Dataset& set, int finger, uint32_t group) {
    Finger out;
    const uint32_t id_draw = static_cast<uint32_t>(finger) + 1;
    // The number goes in low byte first. Finger 299 gives 300 = 0x12C, queued as 2C 01 00 00. It
    // must be queued before pv_algo_pre_enroll, so that it is waiting when the id is drawn.
    fp_ta_standin::queueRandom({static_cast<uint8_t>(id_draw), static_cast<uint8_t>(id_draw >> 8),
                                static_cast<uint8_t>(id_draw >> 16), static_cast<uint8_t>(id_draw >> 24)});
    pv_algo_set_active_group(group);
    if (pv_algo_pre_enroll(group) != 0) return out;
    for (size_t s = 0; s < set.samples.size(); ++s) {
        if (set.samples[s].finger != finger) continue;
        // A copy, since the adapter is given a writable pointer and the set must stay as it was
        // read.
        std::vector<uint16_t> frame = set.samples[s].frame.pixels;
        int32_t q = 0, a = 0;
        if (pv_algo_get_acquired_info(frame.data(), static_cast<uint32_t>(frame.size()), PV_ALGO_OP_ENROLL, &q,
                                      &a) != 0) {
            // A frame the adapter turned down still counts as used. It was part of this finger's
            // enrolment, so it must not come back later as a probe.
            out.used.push_back(s);
            continue;
        }
        uint32_t g = 0, id = 0, dup = 0;
        // Starts at 1 so that a call which leaves it unwritten cannot look like a finished
        // enrolment.
        uint16_t remaining = 1;
        const uint32_t r = pv_algo_enroll(&g, &id, &remaining, &dup);
        out.used.push_back(s);
        if (r == 0 && remaining == 0) {
            out.id = id;
            pv_algo_set_finger_status(group, id, PV_FINGER_STATUS_STORED);
            uint32_t size = 0;
            pv_algo_get_fingerTempInfo_size(id, &size);
            out.record.assign(size, 0);
            // A finger whose record cannot be exported counts as a failure to enrol, even though
            // all its samples were accepted: without the record no probe could be matched against
            // it.
            out.enrolled = pv_algo_get_finger_pdu(group, id, out.record.data(), size) == 0;
            return out;
        }
    }
    pv_algo_cancel_enroll();
    return out;
}

// A write to a pipe may take fewer bytes than asked, so the loop goes on with the rest. With n = 0
// it returns true without touching data, which may then be null, as for an empty record.
bool writeAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// What one worker wrote to its pipe, taken back in order.
class WorkerOutput {
public:
    void append(const uint8_t* data, size_t n) { bytes_.insert(bytes_.end(), data, data + n); }
    // Takes all n bytes or none. at_ never passes the size of bytes_, so the subtraction cannot
    // wrap. A false return leaves the position where it was, and the callers use it both as the
    // normal end of input and as the sign of a record cut short.
    bool take(void* data, size_t n) {
        if (bytes_.size() - at_ < n) return false;
        if (n > 0) std::memcpy(data, bytes_.data() + at_, n);  // an empty record has no buffer
        at_ += n;
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

// Runs f in a child process and waits for it: every enrolment and probe
// starts from the same adapter and calibration state, whatever ran before
// it in its worker (the calibration keeps learning from every frame).
template <typename F>
void isolated(F f) {
    // Emptied before the fork, or text still buffered here would be printed by the child as well.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // If f throws, the exception leaves this function inside the forked copy and reaches the
        // catch in runWorkers, whose stack the copy shares. There it is printed and the copy exits
        // with 1, so the worker waiting below sees the failure.
        f();
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Both a signal and a nonzero exit end up here. The exception stops the worker, which exits
    // with 1, and runWorkers then returns false.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("an attempt's process failed");
}

// Runs work(worker, fd) in `workers` child processes, each writing its
// results to its pipe; read(worker, output) collects them. False when a
// worker fails. Every pipe is drained as it fills: a worker whose pipe were
// left full would wait on its write until the workers before it ended, and
// the workers would run one after another.
template <typename Work, typename Read>
bool runWorkers(int workers, Work work, Read read) {
    std::vector<pid_t> pids;
    std::vector<int> fds;
    std::fflush(nullptr);  // nothing buffered is written twice by the children
    for (int w = 0; w < workers; ++w) {
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(p[0]);
            int status = 0;
            try {
                work(w, p[1]);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "fp-eval accuracy: worker %d: %s\n", w, e.what());
                status = 1;
            }
            ::close(p[1]);
            std::fflush(nullptr);
            ::_exit(status);
        }
        ::close(p[1]);
        // The parent has closed its write end by now, before the next fork. If a later worker
        // inherited it, the read below would not report the end of this pipe until that worker had
        // ended too.
        pids.push_back(pid);
        fds.push_back(p[0]);
    }
    std::vector<WorkerOutput> outputs(static_cast<size_t>(workers));
    std::vector<pollfd> open;
    for (int fd : fds) open.push_back({fd, POLLIN, 0});
    // Counts the pipes not yet at their end. The loop stops at 0, which also covers the call to
    // poll: with no pipe left it would wait for ever.
    size_t left = open.size();
    while (left > 0) {
        if (::poll(open.data(), open.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (size_t w = 0; w < open.size(); ++w) {
            // Any event leads to a read, including a bare hang-up: the read then returns 0 and the
            // pipe is closed. Since poll has reported the descriptor, the read does not block, and
            // one chunk per turn lets the other pipes be drained in between.
            if (open[w].fd < 0 || open[w].revents == 0) continue;
            uint8_t chunk[65536];
            const ssize_t r = ::read(open[w].fd, chunk, sizeof chunk);
            if (r > 0) {
                outputs[w].append(chunk, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(open[w].fd);
                open[w].fd = -1;  // poll skips it from now on
                --left;
            }
        }
    }
    bool ok = true;
    for (int w = 0; w < workers; ++w) {
        int status = 0;
        ::waitpid(pids[static_cast<size_t>(w)], &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // read stands before ok in the expression so that it runs for every worker, even after an
        // earlier one has failed.
        ok = read(w, outputs[static_cast<size_t>(w)]) && ok;
    }
    return ok;
}

// Share of the probe window's pixels inside at least one enrolled window.
double insideEnrolled(const fpgen::Dataset& set, size_t probe, const std::vector<size_t>& enrolled) {
    const int rows = set.geometry.rows, cols = set.geometry.cols;
    int inside = 0, total = 0;
    for (int r = 0; r < rows; r += 4) {
        for (int c = 0; c < cols; c += 4) {
            ++total;
            for (size_t e : enrolled) {
                // Carries the probe's point into the coordinates of an enrolled window by means of
                // the two poses. A result below 0 or past the last row or column lies outside it.
                // The first hit ends the search, so a point covered by several windows counts
                // once.
                const auto [er, ec] =
                    fpgen::map_between(set.samples[probe].params.pose, set.samples[e].params.pose, rows, cols, r, c);
                if (er >= 0 && er < rows && ec >= 0 && ec < cols) {
                    ++inside;
                    break;
                }
            }
        }
    }
    return total == 0 ? 0 : static_cast<double>(inside) / total;
}

// A rate with no attempts behind it is 0, not undefined, so callers that need evidence must look
// at the counts as well. 3 rejected of 200 genuine attempts give an FRR of 0.015.
struct Rates {
    uint64_t genuine = 0, rejected = 0, impostor = 0, accepted = 0;
    double frr() const { return genuine == 0 ? 0 : static_cast<double>(rejected) / genuine; }
    double far() const { return impostor == 0 ? 0 : static_cast<double>(accepted) / impostor; }
};

std::vector<uint32_t> parseClasses(const std::string& text) {
    std::vector<uint32_t> out;
    std::stringstream ss(text);
    for (std::string cell; std::getline(ss, cell, ',');) {
        // Each cell must be one digit, so "2,3" gives 2 and 3, while "1,,2" and "10" are refused.
        // An empty text yields no cell at all and is caught after the loop.
        if (cell.size() != 1 || cell[0] < '0' || cell[0] > '4')
            throw std::invalid_argument("--safe-classes: '" + cell + "' is not a safe class 0-4");
        out.push_back(static_cast<uint32_t>(cell[0] - '0'));
    }
    if (out.empty()) throw std::invalid_argument("--safe-classes names no class");
    return out;
}

}  // namespace

int accuracy(int argc, char** argv) {
    const Args a(argc, argv, 2, {"help", "gate"});
    if (a.has("help")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    a.only({"chip", "fingers", "impressions", "seed", "dataset", "workers", "safe-classes", "gate"});
    // sysconf returns -1 when it does not know the number, which becomes 1 here; 200 CPUs become
    // 64, the upper limit of the option.
    const long online = std::max(1L, std::min(64L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    const int workers = static_cast<int>(a.integer("workers", online, 1, 64));
    const std::vector<uint32_t> classes = parseClasses(a.text("safe-classes", "0,1,2,3,4"));

    fpgen::Dataset set;
    if (a.has("dataset")) {
        set = readDataset(a.text("dataset", ""));
    } else {
        fpgen::DatasetSpec spec;
        spec.chip_type = static_cast<int>(a.integer("chip", 11, 7, 14));
        spec.fingers = static_cast<int>(a.integer("fingers", 60, kGroupSize, 5000));
        spec.impressions = static_cast<int>(a.integer("impressions", 16, 2, 100));
        spec.seed = static_cast<uint64_t>(a.integer("seed", 1, 0, 1L << 40));
        set = fpgen::make_dataset(spec);
    }
    const pv_algo_config_t config = configFor(set.geometry);
    int fingers = 0;
    for (const auto& s : set.samples) fingers = std::max(fingers, s.finger + 1);
    // Rounded up, so a last group may be short: 62 fingers make (62 + 4) / 5 = 13 groups, the last
    // holding fingers 60 and 61.
    const uint32_t groups = (static_cast<uint32_t>(fingers) + kGroupSize - 1) / kGroupSize;
    std::printf("chip %d (%d x %d), %d fingers, %zu frames, %u groups of %u, %d workers\n", set.geometry.chip_type,
                set.geometry.rows, set.geometry.cols, fingers, set.samples.size(), groups, kGroupSize, workers);

    // One calibration for every worker: the calibration keeps learning from
    // the frames it sees (up to 400), so it is settled here on the set's own
    // frames, as a device's is by use, and the workers inherit it by fork.
    // Enrolment and probes then see the same calibration whatever the worker
    // count.
    fp_ta_standin::resetAll();
    startAdapter(config, set.base);
    for (size_t k = 0; k < kWarmUpFrames; ++k) {
        // A set of fewer than 420 frames is gone through again from its start. The results are
        // ignored, since what counts is the state the calibration is left in, but each image
        // belongs to the caller and has to be freed.
        std::vector<uint16_t> frame = set.samples[k % set.samples.size()].frame.pixels;
        Mat* image = nullptr;
        int32_t q = 0, ar = 0;
        pv_algo_preprocess(frame.data(), static_cast<uint32_t>(frame.size()), &image, &q, &ar);
        matFree(&image);
    }

    // Enrolment: finger f on worker f mod W, in its group's list.
    std::vector<Finger> enrolled(static_cast<size_t>(fingers));
    const bool enrol_ok = runWorkers(
        workers,
        [&](int w, int fd) {
            // With 4 workers, worker 1 takes fingers 1, 5, 9 and so on. isolated waits for each
            // child before it starts the next, so the records of one worker never mix in its pipe.
            for (int f = w; f < fingers; f += workers) isolated([&] {
                const Finger out = enrol(set, f, static_cast<uint32_t>(f) / kGroupSize + 1);
                // The layout on the pipe: four words (finger, enrolled flag, record length, number
                // of used samples), then the record, the sample numbers and the id. The reader
                // below takes them in the same order and must change along with it.
                const uint32_t head[4] = {static_cast<uint32_t>(f), out.enrolled ? 1u : 0u,
                                          static_cast<uint32_t>(out.record.size()),
                                          static_cast<uint32_t>(out.used.size())};
                writeAll(fd, head, sizeof head);
                writeAll(fd, out.record.data(), out.record.size());
                for (size_t u : out.used) {
                    const uint32_t v = static_cast<uint32_t>(u);
                    writeAll(fd, &v, sizeof v);
                }
                writeAll(fd, &out.id, sizeof out.id);
            });
        },
        [&](int, WorkerOutput& in) {
            uint32_t head[4];
            // Ends when no full head is left. Once a head has been read, a missing part of its
            // record makes the whole run fail.
            while (in.take(head, sizeof head)) {
                Finger& f = enrolled.at(head[0]);
                f.enrolled = head[1] != 0;
                f.record.resize(head[2]);
                if (!in.take(f.record.data(), f.record.size())) return false;
                for (uint32_t i = 0; i < head[3]; ++i) {
                    uint32_t v = 0;
                    if (!in.take(&v, sizeof v)) return false;
                    f.used.push_back(v);
                }
                if (!in.take(&f.id, sizeof f.id)) return false;
            }
            return true;
        });
    if (!enrol_ok) {
        std::fprintf(stderr, "fp-eval accuracy: an enrolment worker failed\n");
        return 1;
    }
    int failed_to_enrol = 0;
    for (const Finger& f : enrolled) failed_to_enrol += f.enrolled ? 0 : 1;

    // Probes: every impression an enrolled finger did not use, against every group.
    std::vector<uint32_t> probes;
    std::vector<double> inside(set.samples.size(), 0);
    for (size_t s = 0; s < set.samples.size(); ++s) {
        const Finger& f = enrolled[static_cast<size_t>(set.samples[s].finger)];
        // Probes are limited to fingers that enrolled and to samples their enrolment did not
        // touch. A finger that failed to enrol therefore counts in the enrolment rate and adds
        // nothing to FAR or FRR.
        if (!f.enrolled || std::find(f.used.begin(), f.used.end(), s) != f.used.end()) continue;
        probes.push_back(static_cast<uint32_t>(s));
        inside[s] = insideEnrolled(set, s, f.used);
    }
    // One entry for each class, probe and group: 5 classes, 100 probes and 12 groups make 6000
    // attempts. The list must be complete before the fork, because workers report an attempt by
    // its index here.
    std::vector<Attempt> tasks;
    for (uint32_t c : classes)
        for (uint32_t p : probes)
            for (uint32_t g = 1; g <= groups; ++g) tasks.push_back({p, g, c, 0, 0, 0});
    // Probe p (its position in `probes`) belongs to worker p mod W.
    std::vector<uint32_t> workerOf(set.samples.size(), 0);
    // All attempts of a probe go to the same worker, so each frame has to be kept in just one of
    // them.
    for (size_t i = 0; i < probes.size(); ++i)
        workerOf[probes[i]] = static_cast<uint32_t>(i % static_cast<size_t>(workers));
    const bool probe_ok = runWorkers(
        workers,
        [&](int w, int fd) {
            // Every attempt forks this worker, and a fork copies the page
            // tables of all it holds: keep the frames of this worker's own
            // probes and give the rest of the set back before the first one.
            std::vector<std::vector<uint16_t>> frames(set.samples.size());
            // The move empties the worker's copy of the set; the parent's own stays whole and is
            // still read for the rates. frames keeps the sample numbering, with empty entries for
            // the probes of other workers.
            for (uint32_t p : probes)
                if (workerOf[p] == static_cast<uint32_t>(w)) frames[p] = std::move(set.samples[p].frame.pixels);
            // Swapping with an empty vector gives up the storage, which clear() would keep. From
            // here on the worker must use frames and not set.samples.
            std::vector<fpgen::Sample>().swap(set.samples);
            ::malloc_trim(0);
            for (size_t t = 0; t < tasks.size(); ++t) {
                if (workerOf[tasks[t].probe] != static_cast<uint32_t>(w)) continue;
                isolated([&] {
                    Attempt at = tasks[t];
                    pv_algo_set_safe_class(at.safe_class);
                    pv_algo_set_active_group(at.group);
                    // Cuts the range at the last finger: with 62 fingers, group 13 runs from 60 to
                    // 61 instead of 64.
                    const uint32_t last = std::min<uint32_t>(at.group * kGroupSize, fingers);
                    for (uint32_t f = (at.group - 1) * kGroupSize; f < last; ++f) {
                        const Finger& fi = enrolled[f];
                        if (!fi.enrolled) continue;
                        uint32_t id = 0;
                        const uint32_t added =
                            pv_algo_add(fi.record.data(), static_cast<uint32_t>(fi.record.size()), at.group, &id);
                        // The id must come back as it was at enrolment, since a genuine match is
                        // recognised by comparing the matched id with it. A record that will not
                        // load stops the run rather than being counted as a rejection.
                        if (added != 0 || id != fi.id)
                            throw std::runtime_error("pv_algo_add refused the record of finger " + std::to_string(f) +
                                                     ": " + pv_strerror(added) + " (" + std::to_string(added) + ")");
                    }
                    std::vector<uint16_t> frame = frames[at.probe];
                    int32_t q = 0, ar = 0;
                    at.result = pv_algo_get_acquired_info(frame.data(), static_cast<uint32_t>(frame.size()),
                                                          PV_ALGO_OP_AUTHENTICATE, &q, &ar);
                    // A frame refused at this stage is not authenticated. Its nonzero result
                    // stays, with score and matched at 0, so it counts as no match: a rejection
                    // for a genuine attempt, no acceptance for an impostor.
                    if (at.result == 0) {
                        uint32_t g = 0;
                        uint8_t save = 0, stitch = 0;
                        at.result = pv_algo_authenticate(1, &g, &at.matched, &save, &stitch, &q, &ar, &at.score);
                    }
                    // The score travels as an unsigned word and is cast back by the reader, so a
                    // negative one survives: -1 goes out as 0xFFFFFFFF and comes back as -1.
                    const uint32_t rec[4] = {static_cast<uint32_t>(t), at.result, static_cast<uint32_t>(at.score),
                                             at.matched};
                    writeAll(fd, rec, sizeof rec);
                });
            }
        },
        [&](int, WorkerOutput& in) {
            uint32_t rec[4];
            while (in.take(rec, sizeof rec)) {
                Attempt& at = tasks.at(rec[0]);
                at.result = rec[1];
                at.score = static_cast<int32_t>(rec[2]);
                at.matched = rec[3];
            }
            return true;
        });
    if (!probe_ok) {
        std::fprintf(stderr, "fp-eval accuracy: a probe worker failed\n");
        return 1;
    }

    // Operating points: (safe class, score threshold).
    auto fingerOf = [&](const Attempt& at) { return set.samples[at.probe].finger; };
    // Finger 7 belongs to group 7 / 5 + 1 = 2, so its attempt against group 2 is genuine and those
    // against the other groups are impostor attempts.
    auto isGenuine = [&](const Attempt& at) { return static_cast<uint32_t>(fingerOf(at)) / kGroupSize + 1 == at.group; };
    auto accepted = [&](const Attempt& at, int threshold) { return at.result == 0 && at.score >= threshold; };
    auto rates = [&](uint32_t c, int threshold, bool half_inside_only) {
        Rates r;
        for (const Attempt& at : tasks) {
            if (at.safe_class != c) continue;
            if (isGenuine(at)) {
                // The filter applies to genuine attempts alone; the impostor counts are the same
                // with and without it.
                if (half_inside_only && inside[at.probe] < 0.5) continue;
                ++r.genuine;
                // Acceptance is not enough: a match with another finger of the same group counts
                // as a rejection.
                const bool right = accepted(at, threshold) && at.matched == enrolled[static_cast<size_t>(fingerOf(at))].id;
                r.rejected += right ? 0 : 1;
            } else {
                ++r.impostor;
                r.accepted += accepted(at, threshold) ? 1 : 0;
            }
        }
        return r;
    };

    std::printf("failure to enrol: %d of %d fingers (%.1f %%)\n", failed_to_enrol, fingers,
                100.0 * failed_to_enrol / std::max(1, fingers));
    std::printf("probes: %zu (%zu at least half inside the enrolled windows)\n", probes.size(),
                static_cast<size_t>(std::count_if(probes.begin(), probes.end(), [&](uint32_t p) { return inside[p] >= 0.5; })));
    for (uint32_t c : classes) {
        std::printf("safe class %u: score histogram (no match, then bins of 10)\n", c);
        for (int genuine = 1; genuine >= 0; --genuine) {
            uint64_t none = 0;
            // Bins of ten: a score of 47 falls in bin 4, printed as 40-49. The last bin, printed
            // as 250-259, also takes everything above, and negative scores go to the first.
            std::vector<uint64_t> bins(26, 0);
            for (const Attempt& at : tasks) {
                if (at.safe_class != c || isGenuine(at) != (genuine != 0)) continue;
                if (at.result != 0) {
                    ++none;
                } else {
                    ++bins[static_cast<size_t>(std::clamp(at.score / 10, 0, 25))];
                }
            }
            std::printf("  %-8s none %llu", genuine ? "genuine" : "impostor", static_cast<unsigned long long>(none));
            for (size_t b = 0; b < bins.size(); ++b)
                if (bins[b] != 0) std::printf(", %zu-%zu: %llu", b * 10, b * 10 + 9, static_cast<unsigned long long>(bins[b]));
            std::printf("\n");
        }
        for (int t : kScoreThresholds) {
            const Rates all = rates(c, t, false), half = rates(c, t, true);
            std::printf("  score >= %2d: FAR %.6f (%llu of %llu)  FRR %.4f (%llu of %llu)  FRR half inside %.4f (%llu of %llu)\n",
                        t, all.far(), static_cast<unsigned long long>(all.accepted),
                        static_cast<unsigned long long>(all.impostor), all.frr(),
                        static_cast<unsigned long long>(all.rejected), static_cast<unsigned long long>(all.genuine),
                        half.frr(), static_cast<unsigned long long>(half.rejected),
                        static_cast<unsigned long long>(half.genuine));
        }
    }
    for (double target : {1e-3, 1e-4, 2e-5}) {
        // 2 lies above any possible rate, so the first point that meets the target replaces it,
        // and a value still above 1 afterwards means that none did. The strict comparison keeps
        // the earlier of two equal points.
        double best = 2;
        uint32_t best_c = 0;
        int best_t = 0;
        uint64_t attempts = 0;
        for (uint32_t c : classes) {
            for (int t : kScoreThresholds) {
                const Rates r = rates(c, t, false);
                if (r.far() <= target && r.frr() < best) {
                    best = r.frr();
                    best_c = c;
                    best_t = t;
                    attempts = r.impostor;
                }
            }
        }
        if (best > 1) {
            std::printf("FRR at FAR <= %g: no operating point\n", target);
            continue;
        }
        // With no error in n attempts, the true rate can be put at no more than about 3 / n with
        // 95 % confidence. A target of 1e-4 thus needs 30000 impostor attempts and 2e-5 needs
        // 150000; below that the line is marked as a bound.
        std::printf("FRR at FAR <= %g: %.4f (safe class %u, score >= %d, %llu impostor attempts%s)\n", target, best,
                    best_c, best_t, static_cast<unsigned long long>(attempts),
                    static_cast<double>(attempts) < 3 / target ? ", bound only" : "");
    }
    if (!a.has("gate")) return 0;
    // Without attempts in the default class, its FRR and its false accepts would both be 0 and
    // would meet the gate's limits with nothing measured, so this is an error.
    if (std::find(classes.begin(), classes.end(), PV_ALGO_SAFE_CLASS_DEFAULT) == classes.end())
        throw std::invalid_argument("--gate needs safe class 2 in --safe-classes");
    const Rates r = rates(PV_ALGO_SAFE_CLASS_DEFAULT, 1, true);
    // The first test is 10 % in whole numbers: of 60 fingers, 6 failures pass and 7 do not. False
    // accepts are counted at threshold 1, the strictest choice here, since a higher threshold can
    // only lower their number.
    const bool pass = failed_to_enrol * 10 <= fingers && r.frr() <= 0.10 && rates(PV_ALGO_SAFE_CLASS_DEFAULT, 1, false).accepted == 0;
    std::printf("gate (safe class 2): %s\n", pass ? "pass" : "FAIL");
    return pass ? 0 : 1;
}

}  // namespace fp_eval
