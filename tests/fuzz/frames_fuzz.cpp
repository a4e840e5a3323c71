// The update worker, pass by pass, behind a device that answers whatever the input says.
//
// Input: one scenario byte, then operations. The scenario picks the package file (bits 0-2 and
// 7), the variant a cooperative device reports (bits 3-5) and the COM number (bit 6: 12, else 7).
// Whenever the worker reads from the line and nothing is queued, the next operation is taken
// (low three bits the kind, the high five its argument):
//   0 short raw   the next arg + 1 input bytes arrive as they are
//   1 raw         a length byte n, then the next n + 1 input bytes arrive as they are
//   2 ack         the reply a good device gives to the last frame written (arg > 0: split
//                 into two reads at byte arg)
//   3 refuse      the same reply with status arg + 1
//   4 mutated     the good reply with one payload byte changed (a position byte and an xor
//                 byte follow); arg bit 0 breaks the checksum, bit 1 drops the last payload byte,
//                 bit 2 adds one, bit 3 swaps identity and status reply types
//   5 time        arg * 64 + 1 ms pass
//   6 control     arg % 4: 0 the user withdraws the run, 1 the next arg / 4 + 1 writes fall one
//                 byte short, 2 the next arg / 4 + 1 opens fail, 3 the port list loses its
//                 selection
//   7 quiet       a read that finds nothing (5 ms)
// Once the input is used up the device is silent and every read lets a second pass. When a run
// ends and input remains, the next run starts on the same worker.
//
// Checked: every frame written is well formed, numbered in sequence and allowed to wait as long
// as its kind; the worker's receiver and a second one built from the frame rules find the same
// frames; a run posts at most one result and a run that is not withdrawn exactly one; progress
// stays in 0..100 and only goes back when a run is withdrawn; a finished run leaves the port
// closed and the image released; and UPDATE_SUCCESS comes only when the log of the line shows the
// device accepting identify, begin, every region header with a matching digest, every data frame
// of the image, end and verify, in that order.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "update/device/device_model.h"
#include "update/device/image_format.h"
#include "update/image_regions.h"
#include "update/clock.h"
#include "update/frame_layout.h"
#include "update/frame_receiver.h"
#include "update/md5.h"
#include "update/update_result.h"
#include "update/firmware_package.h"
#include "update/update_worker.h"
#include "update/worker_host.h"

namespace {

using namespace tolvane;
using fuzz::Check;
using fuzz::Fail;
using fuzz::FuzzInput;

enum OperationKind : uint8_t {
    OP_SHORT_RAW = 0,
    OP_RAW = 1,
    OP_ACK = 2,
    OP_REFUSE = 3,
    OP_MUTATED = 4,
    OP_TIME = 5,
    OP_CONTROL = 6,
    OP_QUIET = 7,
};
enum ControlKind : uint8_t { CTL_WITHDRAW = 0, CTL_SHORT_WRITES = 1, CTL_OPEN_FAILS = 2, CTL_NO_SELECTION = 3 };

constexpr uint8_t Op(OperationKind kind, uint8_t arg = 0) { return static_cast<uint8_t>(kind | (arg << 3)); }

constexpr uint8_t kVariants[8] = {0x01, 0x02, 0x03, 0xFF, 0x00, 0x01, 0x02, 0x80};
constexpr size_t kReceiveCapacity = 2048;

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The bench's own bookkeeping needs no coverage feedback; left uninstrumented it runs faster.
#define NOT_COVERED __attribute__((no_sanitize("coverage")))

NOT_COVERED uint8_t Sum(const uint8_t* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<uint8_t>(sum);
}

std::vector<uint8_t> BuildFrame(uint8_t type, const std::vector<uint8_t>& payload, uint8_t sequence = 0x33) {
    std::vector<uint8_t> frame = {
        0x44, 0x4C, sequence, type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(Sum(payload.data(), payload.size()));
    return frame;
}

// ---- The package files a run may be given.

struct ImageCase {
    std::string name;
    tools::Bytes file;
    std::vector<tools::Section> sections;  // a container's sections; empty for a plain file
    bool missing = false;                  // the file does not exist
    bool directory = false;                // the path names a directory
    bool brokenContainer = false;          // a container whose sections run past its end
    std::string path;
};

tools::Bytes Regions(const std::vector<size_t>& sizes, uint32_t seed) {
    std::vector<tools::Region> regions;
    uint32_t address = sim::FLASH_BASE;
    for (size_t i = 0; i < sizes.size(); ++i) {
        regions.push_back({address, tools::PatternBytes(sizes[i], seed + static_cast<uint32_t>(i)), "fuzz"});
        address += 0x1000;
    }
    return tools::BuildImage(regions);
}

// One region whose header names `claimed` bytes (with the digest of as many of them as there
// are) over `actual` bytes of data.
tools::Bytes MisdescribedRegion(size_t actual, uint32_t claimed, uint32_t seed) {
    const tools::Bytes data = tools::PatternBytes(actual, seed);
    tools::RegionHeader header;
    header.address = sim::FLASH_BASE;
    header.length = claimed;
    header.digest = tools::DigestOf(tools::Bytes(data.begin(), data.begin() + std::min<size_t>(claimed, actual)));
    const auto encoded = tools::EncodeRegionHeader(header);
    tools::Bytes out(encoded.begin(), encoded.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

ImageCase Image(std::string name, tools::Bytes file) {
    ImageCase image;
    image.name = std::move(name);
    image.file = std::move(file);
    return image;
}

std::vector<ImageCase> MakeImages() {
    std::vector<ImageCase> images(16);
    images[0] = Image("one-region", Regions({1000}, 1));
    images[1] = Image("three-regions", Regions({600, 1, 513}, 10));
    std::vector<tools::Section> sections = {
        {0x01, Regions({300}, 20)}, {0xFF, Regions({100}, 30)}, {0x02, Regions({700}, 40)}};
    images[2] = Image("container", tools::BuildContainer(sections));
    images[2].sections = sections;
    images[3] = Image("tiny", tools::PatternBytes(200, 50));
    images[4] = Image("six-regions", Regions({10, 10, 10, 10, 10, 10}, 60));
    images[5] = Image("five-regions", Regions({1, 600, 300, 2, 257}, 70));
    images[6] = Image("missing", {});
    images[6].missing = true;
    images[7] = Image("empty-region", Regions({0, 300}, 80));
    tools::Bytes trailing = Regions({100}, 90);
    const tools::Bytes tail = tools::PatternBytes(200, 91);
    trailing.insert(trailing.end(), tail.begin(), tail.end());
    images[8] = Image("too-little-after-a-region", trailing);
    images[9] = Image("region-longer-than-image", MisdescribedRegion(300, 1000, 100));
    images[10] = Image("large-region", Regions({5000}, 110));
    images[11] = Image("smallest-image", Regions({1}, 120));
    std::vector<tools::Section> overrun = {{0x01, Regions({300}, 130)}, {0x02, Regions({300}, 131)}};
    tools::Bytes overrunFile = tools::BuildContainer(overrun);
    // The sections run past the end of the file; the header still describes the file.
    overrunFile.resize(overrunFile.size() - 100);
    for (int i = 0; i < 4; ++i) overrunFile[8 + i] = static_cast<uint8_t>(overrunFile.size() >> (8 * i));
    unsigned headerSum = 0;
    for (int i = 0; i < 14; ++i) headerSum += overrunFile[i];
    overrunFile[14] = static_cast<uint8_t>(headerSum);
    overrunFile[15] = static_cast<uint8_t>(headerSum >> 8);
    images[12] = Image("container-past-its-end", overrunFile);
    images[12].brokenContainer = true;
    images[13] = Image("region-shorter-than-said", MisdescribedRegion(600, 100, 140));
    images[14] = Image("empty-file", {});
    images[15] = Image("a-directory", {});
    images[15].directory = true;
    return images;
}

// The image a correct run sends for a device of `variant`.
tools::Bytes ExpectedImage(const ImageCase& image, uint8_t variant) {
    if (image.brokenContainer) return variant == 0xFF ? image.file : tools::Bytes{};
    if (image.sections.empty() || variant == 0xFF) return image.file;
    tools::Bytes out;
    for (const auto& section : image.sections) {
        if (section.variant == 0xFF || section.variant == variant)
            out.insert(out.end(), section.data.begin(), section.data.end());
    }
    return out;
}

// The files live in a directory of this process, removed when it exits normally; those left by
// a process that crashed are removed by the next one.
struct ImageFiles {
    std::filesystem::path dir;
    std::vector<ImageCase> images;

    ImageFiles() : images(MakeImages()) {
        const std::string prefix = "tolvane-fuzz-frames-";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            const std::string pid = name.substr(prefix.size());
            if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
                !std::filesystem::exists("/proc/" + pid, error)) {
                std::filesystem::remove_all(entry.path(), error);
            }
        }
        dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        for (auto& image : images) {
            image.path = (dir / (image.name + ".bin")).string();
            if (image.directory) {
                std::filesystem::create_directories(image.path);
            } else if (!image.missing) {
                fuzz::WriteSeed(dir, image.name + ".bin", image.file);
            }
        }
    }
    ~ImageFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

ImageFiles& Files() {
    static ImageFiles files;
    return files;
}

// ---- Frames seen on the line, kept in one growing buffer that is reused from input to input.

struct LoggedFrame {
    bool written = false;  // written by the worker, else delivered to it
    int type = 0;
    size_t offset = 0;  // of the payload in the log's bytes
    size_t length = 0;
};

class FrameLog {
public:
    void Clear() {
        m_frames.clear();
        m_bytes.clear();
    }
    void Add(bool written, int type, const uint8_t* payload, size_t length) {
        m_frames.push_back({written, type, m_bytes.size(), length});
        m_bytes.insert(m_bytes.end(), payload, payload + length);
    }
    size_t Size() const { return m_frames.size(); }
    const LoggedFrame& operator[](size_t index) const { return m_frames[index]; }
    const uint8_t* Payload(const LoggedFrame& frame) const { return m_bytes.data() + frame.offset; }
    bool PayloadIs(const LoggedFrame& frame, const uint8_t* bytes, size_t length) const {
        return frame.length == length && (length == 0 || std::memcmp(Payload(frame), bytes, length) == 0);
    }
    // The frames from `first` on equal those of `other`.
    NOT_COVERED bool TailEquals(size_t first, const FrameLog& other) const {
        if (Size() - first != other.Size()) return false;
        for (size_t i = 0; i < other.Size(); ++i) {
            const LoggedFrame& mine = m_frames[first + i];
            if (mine.type != other[i].type || !other.PayloadIs(other[i], Payload(mine), mine.length)) return false;
        }
        return true;
    }

private:
    std::vector<LoggedFrame> m_frames;
    std::vector<uint8_t> m_bytes;
};

// Frames as the frame rules rebuild them from the received bytes: written from the rules, not
// from the worker's receiver, to check it.
class RuleParser {
public:
    void Reset() {
        m_step = 0;
        m_payload.clear();
    }
    NOT_COVERED void Feed(const uint8_t* bytes, size_t count, FrameLog& out) {
        size_t i = 0;
        while (i < count) {
            const uint8_t b = bytes[i];
            switch (m_step) {
            case 0:  // hunting for 44
                m_payload.clear();
                if (b == 0x44) m_step = 1;
                ++i;
                break;
            case 1:  // 4C, else hunt again from the next byte
                m_step = b == 0x4C ? 2 : 0;
                ++i;
                break;
            case 2:  // sequence, not checked
                m_step = 3;
                ++i;
                break;
            case 3:  // type 0..9
                if (b < 10) {
                    m_type = b;
                    m_step = 4;
                } else {
                    m_step = 0;
                }
                ++i;
                break;
            case 4:
                m_remaining = size_t{b} << 8;
                m_step = 5;
                ++i;
                break;
            case 5:
                m_remaining |= b;
                m_payload.clear();
                m_step = m_remaining == 0 ? 7 : 6;
                ++i;
                break;
            case 6: {
                // As much of the payload as this read holds; a piece that would overflow the
                // buffer drops the frame and the hunt goes on from its second byte.
                const size_t k = std::min(m_remaining, count - i);
                if (m_payload.size() + k > kReceiveCapacity) {
                    m_step = 0;
                    ++i;
                    break;
                }
                m_payload.insert(m_payload.end(), bytes + i, bytes + i + k);
                m_remaining -= k;
                i += k;
                if (m_remaining == 0) m_step = 7;
                break;
            }
            default:  // checksum
                if (b == Sum(m_payload.data(), m_payload.size()))
                    out.Add(false, m_type, m_payload.data(), m_payload.size());
                m_step = 0;
                ++i;
                break;
            }
        }
    }

private:
    int m_step = 0;
    int m_type = 0;
    size_t m_remaining = 0;
    std::vector<uint8_t> m_payload;
};

// Bytes on their way to the worker, in the reads they arrive in.
class PendingReads {
public:
    bool Empty() const { return m_next == m_ends.size(); }
    void Clear() {
        m_bytes.clear();
        m_ends.clear();
        m_start = 0;
        m_next = 0;
    }
    // Queues one read's worth (split into 256-byte reads when longer).
    void Queue(const uint8_t* bytes, size_t count) {
        if (count == 0) return;
        m_bytes.insert(m_bytes.end(), bytes, bytes + count);
        m_ends.push_back(m_bytes.size());
    }
    void SpoilLastByte() {
        if (!Empty()) m_bytes.back() ^= 0x5A;
    }
    size_t Take(uint8_t* out) {
        const size_t end = m_ends[m_next];
        const size_t count = std::min<size_t>(end - m_start, READ_CHUNK_SIZE);
        std::memcpy(out, m_bytes.data() + m_start, count);
        m_start += count;
        if (m_start == end && ++m_next == m_ends.size()) Clear();
        return count;
    }

private:
    std::vector<uint8_t> m_bytes;
    std::vector<size_t> m_ends;
    size_t m_start = 0;
    size_t m_next = 0;
};

// Reused from input to input, so that a run allocates little.
struct Scratch {
    FrameLog log;
    FrameLog probed;
    RuleParser rules;
    PendingReads pending;

    void Reset() {
        log.Clear();
        probed.Clear();
        rules.Reset();
        pending.Clear();
    }
};

// ---- The line, the device and the checks.

// TOLVANE_FUZZ_TRACE=1 tells what each run of an input ended with, for reading a reproducer.
bool Tracing() {
    static const bool tracing = std::getenv("TOLVANE_FUZZ_TRACE") != nullptr;
    return tracing;
}

class ManualClock final : public Clock {
public:
    uint64_t now = 50'000;
    uint64_t GetTickCount64() override { return now; }
    void Sleep(uint32_t milliseconds) override { now += milliseconds; }
};

struct Mutation {
    uint8_t flags = 0;
    uint8_t position = 0;
    uint8_t flip = 0;
};

// The worker's host and its serial line in one.
class Bench final : public WorkerHost, public SerialChannel {
public:
    Bench(FuzzInput& input, Scratch& scratch, const ImageCase& image, uint8_t variant, int portNumber)
        : m_in(input), m_scratch(scratch), m_image(image), m_variant(variant), m_portNumber(portNumber) {
        m_scratch.Reset();
        m_probe.SetBuffer(m_probeBuffer.data(), static_cast<uint16_t>(m_probeBuffer.size()));
        m_probe.SetHandler([this](int type, const uint8_t* payload, uint16_t length) {
            m_scratch.probed.Add(false, type, payload, length);
        });
    }

    void Run(size_t inputSize) {
        StartRun();
        const size_t passLimit = 8 * inputSize + 4000;
        for (size_t pass = 0;; ++pass) {
            Check(pass < passLimit, "a run does not end once the device falls silent");
            m_worker.RunPass();
            CheckContext();
            if (m_worker.Context().state == STATE_IDLE && !Requested()) {
                EndRun();
                if (m_in.Empty()) break;
                StartRun();
            }
        }
    }

    // WorkerHost
    WorkerShared& Shared() override { return m_shared; }
    SerialChannel& Port() override { return *this; }
    std::optional<uint32_t> SelectedPortData() override { return m_selection; }
    void PostProgress(const ProgressReport& report) override;
    void PostUpdateDone(const RunOutcome& outcome) override;

    // SerialChannel
    bool Open(int portNumber) override {
        if (m_open) return true;
        if (portNumber == 0) return false;
        if (m_openFailures > 0) {
            --m_openFailures;
            return false;
        }
        Check(portNumber == m_portNumber, "opened another port than the one selected");
        m_open = true;
        m_scratch.pending.Clear();  // a fresh open starts with empty queues
        return true;
    }
    void Close() override { m_open = false; }
    bool IsOpen() const override { return m_open; }
    uint32_t ReadAvailable(uint8_t* buffer) override;
    // Everything queued has arrived by the time the worker asks. The worker starts its
    // receiver afresh with it (a run's first request), and so do the checking parsers.
    void DiscardInput() override {
        m_scratch.pending.Clear();
        m_scratch.rules.Reset();
        m_probe.Reset();
    }
    uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) override;

private:
    bool Requested() { return m_shared.m_updateRequested.IsPending(); }
    void SetRequested(int32_t value) {
        if (value == 0) {
            m_shared.m_updateRequested.Withdraw();
            return;
        }
        // The package is read when the run is asked for, as a front end reads it; a file that
        // cannot be read gives the run none.
        FirmwarePackageRead read = ReadFirmwarePackageBytes(m_image.path);
        if (read.package) {
            m_shared.m_updateRequested.Request(std::make_shared<const FirmwarePackage>(std::move(*read.package)));
        } else {
            m_shared.m_updateRequested.RequestUnread(read.code);
        }
    }

    void StartRun() {
        m_runStart = m_scratch.log.Size();
        m_lastOffered = {};
        m_results = 0;
        m_withdrawn = false;
        m_lastPosition = 0;
        m_selection = static_cast<uint32_t>(m_portNumber);
        SetRequested(1);
    }

    void EndRun() {
        if (Tracing() && m_results == 0) std::fprintf(stderr, "run withdrawn\n");
        Check(m_results <= 1, "a run posted more than one result");
        if (!m_withdrawn) Check(m_results == 1, "a run ended without a result and without being withdrawn");
    }

    void CheckContext() {
        const UpdateContext& c = m_worker.Context();
        Check(c.state >= STATE_IDLE && c.state <= STATE_WAIT_VERIFY, "state out of range");
        if (!c.image.Empty()) Check(c.imageOffset <= c.image.size, "imageOffset beyond the image");
        if (Tracing() && c.regionSent > c.regionLength)
            std::fprintf(stderr, "state %d sent %u length %u offset %u size %u last %u\n", c.state, c.regionSent,
                         c.regionLength, c.imageOffset, c.image.size, c.lastBlockLength);
        Check(c.regionSent <= c.regionLength, "more of a region sent than it holds");
    }

    // Operations that queue bytes return true; the others use up the read.
    bool TakeOperation();
    void QueueReply(uint8_t status, uint8_t split, const Mutation* mutation);
    void Queue(const std::vector<uint8_t>& bytes) { m_scratch.pending.Queue(bytes.data(), bytes.size()); }
    void CheckSuccess();
    void CheckOutcome(const RunOutcome& outcome);
    void CheckPackageFits();
    void CheckVerifyAnswered();

    FuzzInput& m_in;
    Scratch& m_scratch;
    const ImageCase& m_image;
    const uint8_t m_variant;
    const int m_portNumber;

    ManualClock m_clock;
    WorkerShared m_shared;
    std::optional<uint32_t> m_selection;
    UpdateWorker m_worker{*this, m_clock};

    bool m_open = false;
    uint8_t m_nextSequence = 0;
    uint32_t m_shortWrites = 0;
    uint32_t m_openFailures = 0;
    std::optional<size_t> m_lastWritten;  // in the log
    SentRequest m_lastOffered;            // the request of the run's last frame offered to the line, as read off it

    FrameReceiver m_probe;
    std::array<uint8_t, kReceiveCapacity> m_probeBuffer{};

    size_t m_runStart = 0;
    size_t m_lastReadStart = 0;  // where the frames of the last read begin in the log
    int m_results = 0;
    bool m_withdrawn = false;
    int m_lastPosition = 0;
};

void Bench::PostProgress(const ProgressReport& report) {
    const int position = report.position;
    Check(position >= 0 && position <= 100, "progress outside 0..100");
    Check(report.imageOffset <= report.imageSize || report.imageSize == 0,
          "progress reports more bytes than the image holds");
    Check(position >= m_lastPosition || (position == 0 && m_withdrawn), "progress went back within a run");
    m_lastPosition = position;
}

void Bench::PostUpdateDone(const RunOutcome& outcome) {
    const int32_t code = outcome.code;
    ++m_results;
    if (Tracing())
        std::fprintf(stderr, "run ends with result %d after %zu frames\n", code, m_scratch.log.Size() - m_runStart);
    Check(m_results == 1, "a run posted more than one result");
    Check(code >= UPDATE_SUCCESS && code <= UPDATE_ERR_BROKEN_PACKAGE, "result code out of range");
    Check(!m_open, "a finished run left the port open");
    Check(!Requested(), "a finished run left the request raised");
    Check(m_worker.Context().state == STATE_IDLE, "a finished run left the worker busy");
    Check(m_worker.Context().image.Empty(), "a finished run kept its image");
    CheckOutcome(outcome);
    if (code == UPDATE_SUCCESS) CheckSuccess();
}

// The worker's account of where the run stood agrees with the line.
void Bench::CheckOutcome(const RunOutcome& outcome) {
    const SentRequest& told = outcome.lastRequest;
    Check(told.stage == m_lastOffered.stage && told.address == m_lastOffered.address &&
              told.length == m_lastOffered.length,
          "the result names another request than the last one written");
    Check(outcome.line.fault == LineFault::None, "a line failure reported on a line that never failed");
    if (!outcome.pauseBudget) return;
    // Only the block stage's budget runs out in a pause, after k regions were named: the
    // pause before region k's data (2k-2 taken) or before header k+1 (2k-1 taken).
    const PauseBudgetSpent& spent = *outcome.pauseBudget;
    Check(outcome.code == UPDATE_ERR_TIMEOUT, "retries spent in a pause, but the result is no time-out");
    Check(spent.pauses + spent.resends == BLOCK_RETRY_BUDGET, "pauses and resends do not add up to the block budget");
    Check(spent.regionsNamed >= 1 && spent.regionsNamed <= MAX_REGIONS_PER_UPDATE,
          "more regions named than one update sends");
    Check(spent.pauses + 2 >= 2 * spent.regionsNamed && spent.pauses + 1 <= 2 * spent.regionsNamed,
          "pauses taken do not fit the regions named");
}

uint32_t Bench::ReadAvailable(uint8_t* buffer) {
    Check(m_open, "read from a closed port");
    while (m_scratch.pending.Empty()) {
        if (m_in.Empty()) {
            m_clock.now += REPLY_TIMEOUT_MS + 1;  // silent from now on: let every wait run out
            return 0;
        }
        if (!TakeOperation()) return 0;
    }
    const size_t count = m_scratch.pending.Take(buffer);
    m_lastReadStart = m_scratch.log.Size();

    // The same bytes through a second receiver and through the frame rules: both must find
    // the same frames, and those are what the worker was given.
    const size_t before = m_scratch.log.Size();
    m_scratch.rules.Feed(buffer, count, m_scratch.log);
    m_scratch.probed.Clear();
    m_probe.Feed(buffer, static_cast<uint16_t>(count));
    Check(m_scratch.log.TailEquals(before, m_scratch.probed), "the receiver and the frame rules disagree");
    return static_cast<uint32_t>(count);
}

uint32_t Bench::WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) {
    Check(length >= FRAME_OVERHEAD && bytes[0] == 0x44 && bytes[1] == 0x4C, "written frame without its sync bytes");
    Check(bytes[2] == m_nextSequence, "sequence byte skipped or repeated");
    ++m_nextSequence;
    const uint8_t type = bytes[3];
    const size_t payloadLength = (size_t{bytes[4]} << 8) | bytes[5];
    Check(length == payloadLength + FRAME_OVERHEAD, "written frame's length field disagrees with its size");
    const uint8_t* payload = bytes + FRAME_HEADER_SIZE;
    Check(bytes[length - 1] == Sum(payload, payloadLength), "written frame with a wrong checksum");
    switch (type) {
    case FRAME_CONTROL:
        Check((payloadLength == 1 && payload[0] == CONTROL_IDENTIFY) ||
                  (payloadLength == 2 && payload[0] == CONTROL_STAGE && payload[1] <= STAGE_VERIFY),
              "malformed control request");
        m_lastOffered = {payload[0] == CONTROL_IDENTIFY ? RequestStage::Identify
                         : payload[1] == STAGE_BEGIN    ? RequestStage::Begin
                         : payload[1] == STAGE_END      ? RequestStage::End
                                                        : RequestStage::Verify};
        Check(waitMs == 5, "control request not allowed 5 ms");
        if (payloadLength == 2 && payload[1] == STAGE_BEGIN) CheckPackageFits();
        break;
    case FRAME_REGION_HEADER:
        Check(payloadLength == REGION_HEADER_SIZE, "region header not 256 bytes");
        Check(waitMs == 50, "region header not allowed 50 ms");
        m_lastOffered = {RequestStage::RegionHeader};
        break;
    case FRAME_REGION_DATA:
        Check(payloadLength >= REGION_DATA_FIELDS && payloadLength <= REGION_DATA_FIELDS + REGION_DATA_MAX,
              "region data frame of a wrong size");
        Check(Be32(payload + 4) == payloadLength - REGION_DATA_FIELDS, "region data length field disagrees");
        Check(waitMs == 50, "region data not allowed 50 ms");
        m_lastOffered = {RequestStage::RegionData, Be32(payload), Be32(payload + 4)};
        break;
    default: Fail("written frame of a type the system does not send");
    }
    if (!m_open) return 0;
    uint32_t taken = length;
    if (m_shortWrites > 0) {
        --m_shortWrites;
        taken = length - 1;
    }
    if (taken == length) {
        m_lastWritten = m_scratch.log.Size();
        m_scratch.log.Add(true, type, payload, payloadLength);
    }
    return taken;
}

bool Bench::TakeOperation() {
    const uint8_t op = m_in.Byte();
    const uint8_t arg = op >> 3;
    switch (static_cast<OperationKind>(op & 7)) {
    case OP_SHORT_RAW: Queue(m_in.Bytes(size_t{arg} + 1)); return true;
    case OP_RAW: {
        const size_t count = size_t{m_in.Byte()} + 1;
        Queue(m_in.Bytes(count));
        return true;
    }
    case OP_ACK: QueueReply(0, arg, nullptr); return true;
    case OP_REFUSE: QueueReply(static_cast<uint8_t>(arg + 1), 0, nullptr); return true;
    case OP_MUTATED: {
        Mutation mutation;
        mutation.flags = arg;
        mutation.position = m_in.Byte();
        mutation.flip = m_in.Byte();
        QueueReply(0, 0, &mutation);
        return true;
    }
    case OP_TIME: m_clock.now += uint64_t{arg} * 64 + 1; return false;
    case OP_CONTROL:
        switch (static_cast<ControlKind>(arg % 4)) {
        case CTL_WITHDRAW:
            SetRequested(0);
            m_withdrawn = true;
            break;
        case CTL_SHORT_WRITES: m_shortWrites = arg / 4u + 1; break;
        case CTL_OPEN_FAILS: m_openFailures = arg / 4u + 1; break;
        case CTL_NO_SELECTION: m_selection.reset(); break;
        }
        return false;
    case OP_QUIET:
    default: m_clock.now += SERIAL_READ_WAIT_MS; return false;
    }
}

// The reply a good device gives to the last frame written, with `status`, perhaps changed.
void Bench::QueueReply(uint8_t status, uint8_t split, const Mutation* mutation) {
    if (!m_lastWritten) return;
    const LoggedFrame& request = m_scratch.log[*m_lastWritten];
    const uint8_t* requestPayload = m_scratch.log.Payload(request);
    std::array<uint8_t, FRAME_OVERHEAD + IDENTITY_REPLY_LENGTH + 1> frame{};
    uint8_t* payload = frame.data() + FRAME_HEADER_SIZE;
    int type = FRAME_STATUS;
    size_t length = STATUS_REPLY_LENGTH;
    payload[0] = status;
    if (request.type == FRAME_CONTROL && requestPayload[0] == CONTROL_IDENTIFY) {
        type = FRAME_CONTROL;
        length = IDENTITY_REPLY_LENGTH;
        payload[IDENTITY_VARIANT_OFFSET] = m_variant;
    } else if (request.type == FRAME_REGION_HEADER) {
        payload[1] = REPLY_KIND_REGION_HEADER;
        if (const auto header = tools::DecodeRegionHeader(requestPayload)) {
            PutBe32(payload + 2, header->address);
            PutBe32(payload + 6, header->length);
            std::memcpy(payload + 10, header->digest.data(), 16);
        }
    } else if (request.type == FRAME_REGION_DATA) {
        payload[1] = REPLY_KIND_REGION_DATA;
        std::memcpy(payload + 2, requestPayload, 4);
    }
    if (mutation != nullptr) {
        payload[mutation->position % length] ^= mutation->flip == 0 ? 1 : mutation->flip;
        if (mutation->flags & 2) --length;
        if (mutation->flags & 4) payload[length++] = mutation->flip;
        if (mutation->flags & 8) type = type == FRAME_STATUS ? FRAME_CONTROL : FRAME_STATUS;
    }
    frame[0] = 0x44;
    frame[1] = 0x4C;
    frame[2] = 0x33;
    frame[3] = static_cast<uint8_t>(type);
    frame[4] = static_cast<uint8_t>(length >> 8);
    frame[5] = static_cast<uint8_t>(length);
    frame[FRAME_HEADER_SIZE + length] = Sum(payload, length);
    const size_t size = length + FRAME_OVERHEAD;
    if (split > 0 && split < size) {
        m_scratch.pending.Queue(frame.data(), split);
        m_scratch.pending.Queue(frame.data() + split, size - split);
    } else {
        m_scratch.pending.Queue(frame.data(), size);
    }
    if (mutation != nullptr && (mutation->flags & 1)) m_scratch.pending.SpoilLastByte();
}

// UPDATE_SUCCESS was posted: the line must show the whole exchange of a good run, in order.
NOT_COVERED void Bench::CheckSuccess() {
    const FrameLog& log = m_scratch.log;
    if (Tracing()) {
        for (size_t i = m_runStart; i < log.Size(); ++i) {
            const uint8_t* p = log.Payload(log[i]);
            std::fprintf(stderr, "  %s type %d len %zu first %02x %02x\n", log[i].written ? "out" : "in ", log[i].type,
                         log[i].length, log[i].length > 0 ? p[0] : 0, log[i].length > 1 ? p[1] : 0);
        }
    }
    size_t at = m_runStart;
    auto next = [&](bool written, const std::function<bool(const LoggedFrame&, const uint8_t*)>& pick,
                    const char* what) -> const LoggedFrame& {
        for (; at < log.Size(); ++at) {
            if (log[at].written == written && pick(log[at], log.Payload(log[at]))) return log[at++];
        }
        Fail(what);
    };
    auto isStage = [](uint8_t stage) {
        return [stage](const LoggedFrame& f, const uint8_t* p) {
            return f.type == FRAME_CONTROL && f.length == 2 && p[1] == stage;
        };
    };
    auto accepted = [](int kind) {
        return [kind](const LoggedFrame& f, const uint8_t* p) {
            return f.type == FRAME_STATUS && f.length == STATUS_REPLY_LENGTH && p[0] == 0 && (kind < 0 || p[1] == kind);
        };
    };

    next(
        true, [](const LoggedFrame& f, const uint8_t*) { return f.type == FRAME_CONTROL && f.length == 1; },
        "success without an identify request");
    const LoggedFrame& identity = next(
        false,
        [](const LoggedFrame& f, const uint8_t* p) {
            return f.type == FRAME_CONTROL && f.length == IDENTITY_REPLY_LENGTH && p[0] == 0;
        },
        "success without an identity reply");
    const uint8_t variant = log.Payload(identity)[IDENTITY_VARIANT_OFFSET];
    next(true, isStage(STAGE_BEGIN), "success without a begin request");
    next(false, accepted(-1), "success without the begin stage accepted");

    const tools::Bytes image = ExpectedImage(m_image, variant);
    Check(!m_image.missing, "success with a package file that does not exist");
    Check(image.size() > REGION_HEADER_SIZE, "success with an image of 256 bytes or fewer");
    size_t position = 0;
    while (position < image.size()) {
        Check(image.size() - position > REGION_HEADER_SIZE, "success with 256 bytes or fewer left after a region");
        const uint8_t* header = image.data() + position;
        next(
            true,
            [&](const LoggedFrame& f, const uint8_t*) {
                return f.type == FRAME_REGION_HEADER && log.PayloadIs(f, header, REGION_HEADER_SIZE);
            },
            "success without every region header sent");
        const LoggedFrame& named =
            next(false, accepted(REPLY_KIND_REGION_HEADER), "success without every region header accepted");
        const uint8_t* reply = log.Payload(named);
        position += REGION_HEADER_SIZE;
        const uint32_t address = Be32(reply + 2);
        const uint32_t length = Be32(reply + 6);
        Check(length <= image.size() - position, "success with a region past the image's end");
        Md5Digest digest{};
        Check(Md5(image.data() + position, length, digest), "MD5 not available");
        Check(std::memcmp(digest.data(), reply + 10, 16) == 0, "success with a region whose digest differs");
        uint32_t sent = 0;
        do {
            const uint32_t chunk = std::min<uint32_t>(length - sent, REGION_DATA_MAX);
            std::vector<uint8_t> expected(REGION_DATA_FIELDS);
            PutBe32(expected.data(), address + sent);
            PutBe32(expected.data() + 4, chunk);
            expected.insert(expected.end(), image.begin() + static_cast<std::ptrdiff_t>(position),
                            image.begin() + static_cast<std::ptrdiff_t>(position + chunk));
            next(
                true,
                [&](const LoggedFrame& f, const uint8_t*) {
                    return f.type == FRAME_REGION_DATA && log.PayloadIs(f, expected.data(), expected.size());
                },
                "success without every data frame sent");
            next(
                false,
                [&](const LoggedFrame& f, const uint8_t* p) {
                    return accepted(REPLY_KIND_REGION_DATA)(f, p) && std::memcmp(p + 2, expected.data(), 4) == 0;
                },
                "success without every data frame acknowledged");
            position += chunk;
            sent += chunk;
        } while (sent < length);
    }
    next(true, isStage(STAGE_END), "success without an end request");
    next(false, accepted(-1), "success without the end stage accepted");
    next(true, isStage(STAGE_VERIFY), "success without a verify request");
    next(false, accepted(-1), "success without the verify stage accepted");
    CheckVerifyAnswered();
}

// A begin request goes out only for a package the run will send: the file exists and, for
// the device's variant, holds more than a region header.
NOT_COVERED void Bench::CheckPackageFits() {
    Check(!m_image.missing && !m_image.directory, "begin written for a package file that cannot be read");
    const uint8_t variant = m_shared.m_deviceVariant.load();
    const tools::Bytes image = ExpectedImage(m_image, variant);
    Check(image.size() > REGION_HEADER_SIZE, "begin written for a package that is refused");
    const auto regions = tolvane::RegionsSentTo(m_image.file.data(), m_image.file.size(), variant);
    Check(!regions || *regions <= MAX_REGIONS_PER_UPDATE, "begin written for an image of more than five regions");
}

// Success was read from a status reply that can only answer a verify request: with replies
// in order and at most one per request, the replies still owed when verify first went out
// answer earlier requests, and the success must come after all of them. The log holds every
// frame of the last read, also those after the one the worker finished on; the check is made
// where that read holds one status reply, so the success is known to be that one.
NOT_COVERED void Bench::CheckVerifyAnswered() {
    const FrameLog& log = m_scratch.log;
    uint32_t owed = 0;
    std::optional<uint32_t> owedAtVerify;
    uint32_t repliesSinceVerify = 0;
    uint32_t repliesInLastRead = 0;
    for (size_t at = m_runStart; at < log.Size(); ++at) {
        const LoggedFrame& f = log[at];
        const uint8_t* p = log.Payload(f);
        if (f.written) {
            const bool stage = f.type == FRAME_CONTROL && f.length == 2;
            if (!stage && f.type != FRAME_REGION_HEADER && f.type != FRAME_REGION_DATA) continue;
            if (stage && p[1] == STAGE_VERIFY && !owedAtVerify) owedAtVerify = owed;
            ++owed;
        } else if (f.type == FRAME_STATUS && f.length == STATUS_REPLY_LENGTH) {
            if (owed > 0) --owed;
            if (owedAtVerify) ++repliesSinceVerify;
            if (at >= m_lastReadStart) ++repliesInLastRead;
        }
    }
    Check(owedAtVerify.has_value(), "success without a verify request");
    if (repliesInLastRead == 1) {
        Check(repliesSinceVerify > *owedAtVerify, "success read from a reply that may answer a request before verify");
    }
}

// ---- Seeds: the runs of the worker tests, as operations.

struct OpWriter : fuzz::SeedWriter {
    OpWriter& Ack(uint8_t split = 0) { return static_cast<OpWriter&>(Byte(Op(OP_ACK, split))); }
    OpWriter& Refuse(uint8_t status = 1) {
        return static_cast<OpWriter&>(Byte(Op(OP_REFUSE, static_cast<uint8_t>(status - 1))));
    }
    OpWriter& Mutated(uint8_t flags, uint8_t position, uint8_t flip) {
        return static_cast<OpWriter&>(Byte(Op(OP_MUTATED, flags)).Byte(position).Byte(flip));
    }
    OpWriter& Pause() { return static_cast<OpWriter&>(Byte(Op(OP_TIME, 16))); }  // 1025 ms
    OpWriter& Control(ControlKind kind, uint8_t count = 1) {
        return static_cast<OpWriter&>(Byte(Op(OP_CONTROL, static_cast<uint8_t>(kind + 4 * (count - 1)))));
    }
    OpWriter& Raw(const std::vector<uint8_t>& bytes) {
        for (size_t at = 0; at < bytes.size(); at += 256) {
            const size_t n = std::min<size_t>(256, bytes.size() - at);
            Byte(Op(OP_RAW)).Byte(static_cast<uint8_t>(n - 1));
            Bytes(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        return *this;
    }
    // Header, pause, then the region's data frames, all accepted.
    OpWriter& Region(size_t dataFrames) {
        Ack().Pause();
        for (size_t i = 0; i < dataFrames; ++i) Ack();
        return *this;
    }
};

uint8_t Scenario(int image, int variantIndex = 0, bool highPort = false) {
    return static_cast<uint8_t>((image & 7) | ((image & 8) << 4) | (variantIndex << 3) | (highPort ? 0x40 : 0));
}

std::vector<uint8_t> StatusFrame(uint8_t status, uint8_t kind, uint32_t address = 0, uint32_t length = 0,
                                 const Md5Digest* digest = nullptr) {
    std::vector<uint8_t> payload(STATUS_REPLY_LENGTH, 0);
    payload[0] = status;
    payload[1] = kind;
    PutBe32(payload.data() + 2, address);
    PutBe32(payload.data() + 6, length);
    if (digest != nullptr) std::memcpy(payload.data() + 10, digest->data(), 16);
    return BuildFrame(FRAME_STATUS, payload, 0x90);
}

void WriteSeeds(const std::filesystem::path& dir) {
    auto seed = [&](const std::string& name, uint8_t scenario, const OpWriter& ops) {
        fuzz::WriteSeed(dir, name, fuzz::SeedWriter().Byte(scenario).Bytes(ops.Result()).Result());
    };
    // One region of 1000 bytes: identify, begin, header, pause, 512 + 488, end, verify.
    seed("one-region", Scenario(0), OpWriter().Ack().Ack().Region(2).Ack().Ack());
    seed("one-region-split-replies", Scenario(0, 0, true),
         OpWriter().Ack(3).Ack(5).Ack(31).Pause().Ack(1).Ack(6).Ack(7).Ack(2));
    {
        // The same run with the device's replies as bytes on the line.
        std::vector<uint8_t> identity(IDENTITY_REPLY_LENGTH, 0);
        identity[IDENTITY_VARIANT_OFFSET] = 0x01;
        const tools::Bytes data = tools::PatternBytes(1000, 1);
        const Md5Digest digest = tools::DigestOf(data);
        OpWriter ops;
        ops.Raw(BuildFrame(FRAME_CONTROL, identity)).Raw(StatusFrame(0, 0));
        ops.Raw(StatusFrame(0, REPLY_KIND_REGION_HEADER, sim::FLASH_BASE, 1000, &digest)).Pause();
        ops.Raw(StatusFrame(0, REPLY_KIND_REGION_DATA, sim::FLASH_BASE));
        ops.Raw(StatusFrame(0, REPLY_KIND_REGION_DATA, sim::FLASH_BASE + 512));
        ops.Raw(StatusFrame(0, 0)).Raw(StatusFrame(0, 0));
        seed("one-region-raw-replies", Scenario(0), ops);
    }
    seed("three-regions", Scenario(1),
         OpWriter().Ack().Ack().Region(2).Pause().Region(1).Pause().Region(2).Ack().Ack());
    seed("container-variant-2", Scenario(2, 1), OpWriter().Ack().Ack().Region(1).Pause().Region(2).Ack().Ack());
    seed("container-variant-3", Scenario(2, 2), OpWriter().Ack().Ack().Region(1).Ack().Ack());
    seed("container-variant-any", Scenario(2, 3), OpWriter().Ack().Ack().Ack().Pause().Ack());
    seed("tiny-image", Scenario(3), OpWriter().Ack().Ack());
    seed("six-regions", Scenario(4),
         OpWriter()
             .Ack()
             .Ack()
             .Region(1)
             .Pause()
             .Region(1)
             .Pause()
             .Region(1)
             .Pause()
             .Region(1)
             .Pause()
             .Region(1)
             .Pause());
    // Five regions spend the whole block budget on the pauses: it completes only without a resend.
    seed("five-regions", Scenario(5),
         OpWriter()
             .Ack()
             .Ack()
             .Region(1)
             .Pause()
             .Region(2)
             .Pause()
             .Region(1)
             .Pause()
             .Region(1)
             .Pause()
             .Region(1)
             .Ack()
             .Ack());
    seed("five-regions-one-refusal", Scenario(5),
         OpWriter().Ack().Ack().Refuse().Region(1).Pause().Region(2).Pause().Region(1).Pause().Region(1).Pause().Region(
             1));
    seed("missing-file", Scenario(6), OpWriter().Ack().Ack());
    seed("too-little-after-a-region", Scenario(8), OpWriter().Ack().Ack().Region(1));
    seed("region-longer-than-image", Scenario(9), OpWriter().Ack().Ack().Ack());
    seed("large-region", Scenario(10), OpWriter().Ack().Ack().Region(10).Ack().Ack());
    seed("smallest-image", Scenario(11), OpWriter().Ack().Ack().Region(1).Ack().Ack());
    seed("container-past-its-end", Scenario(12), OpWriter().Ack().Ack());
    seed("region-shorter-than-said", Scenario(13), OpWriter().Ack().Ack().Region(1).Pause().Ack());
    seed("empty-file", Scenario(14), OpWriter().Ack().Ack());
    seed("directory-as-package", Scenario(15), OpWriter().Ack().Ack());
    seed("empty-region", Scenario(7), OpWriter().Ack().Ack().Region(1).Pause().Region(1).Ack().Ack());
    seed("silent-device", Scenario(0), OpWriter());
    seed("begin-refused-three-times", Scenario(0),
         OpWriter().Ack().Refuse().Refuse(2).Refuse(3).Ack().Region(2).Ack().Ack());
    seed("verify-refused-once", Scenario(0), OpWriter().Ack().Ack().Region(2).Ack().Refuse(7).Ack());
    // A reply late past the resend: both copies are answered, the second answer is a spare.
    seed("late-begin", Scenario(0), OpWriter().Ack().Pause().Ack().Ack().Region(2).Ack().Ack());
    seed("late-data-acknowledgement", Scenario(0),
         OpWriter().Ack().Ack().Ack().Pause().Pause().Ack().Ack().Ack().Ack().Ack());
    seed("late-end-then-verify-refused", Scenario(0),
         OpWriter().Ack().Ack().Region(2).Pause().Ack().Ack().Refuse(7).Ack());
    seed("wrong-echo-then-good", Scenario(0),
         OpWriter().Ack().Ack().Ack().Pause().Mutated(0, 2, 0x10).Ack().Ack().Ack().Ack());
    seed("withdrawn-then-run-again", Scenario(0),
         OpWriter().Ack().Ack().Ack().Control(CTL_WITHDRAW).Ack().Ack().Region(2).Ack().Ack());
    seed("short-write", Scenario(0), OpWriter().Control(CTL_SHORT_WRITES).Ack());
    // A short write ends the first run and closes the port; the next two runs cannot open it.
    seed("port-does-not-open", Scenario(0),
         OpWriter().Control(CTL_OPEN_FAILS, 2).Control(CTL_SHORT_WRITES).Pause().Ack().Ack().Region(2).Ack().Ack());
    {
        // Line noise: a frame cut by a wrong second sync byte, a type of 10, a bad checksum, an
        // empty payload, and a payload one byte too large for the receiver.
        std::vector<uint8_t> noise = {0x44, 0x44, 0x4C, 0x00, 0x06, 0x00, 0x00, 0x00, 0x44, 0x4C, 0x00, 0x0A, 0x00};
        std::vector<uint8_t> badSum = StatusFrame(0, 0);
        badSum.back() ^= 1;
        noise.insert(noise.end(), badSum.begin(), badSum.end());
        const std::vector<uint8_t> empty = BuildFrame(FRAME_STATUS, {});
        noise.insert(noise.end(), empty.begin(), empty.end());
        const std::vector<uint8_t> huge = BuildFrame(FRAME_STATUS, std::vector<uint8_t>(kReceiveCapacity + 1, 0x44));
        noise.insert(noise.end(), huge.begin(), huge.end());
        seed("line-noise", Scenario(0), OpWriter().Raw(noise).Ack());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const auto dir = fuzz::SeedDirectory()) {
        WriteSeeds(*dir);
        std::exit(0);
    }
    Files();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    FuzzInput input(data, size);
    const uint8_t scenario = input.Byte();
    Bench bench(input, scratch, Files().images[(scenario & 7) | ((scenario >> 4) & 8)], kVariants[(scenario >> 3) & 7],
                (scenario & 0x40) ? 12 : 7);
    bench.Run(size);
    return 0;
}
