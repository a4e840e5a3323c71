// The maker's device as the updater meets it on the serial line: it parses request frames and
// answers them, keeps a simulated flash, and checks at verify that what arrived is what the
// region headers promised. Faults can be switched on to play a misbehaving device.
// It knows nothing of time or of the line; the transport around it adds delays and line faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/device/image_format.h"
#include "update/frame_receiver.h"
#include "update/frame_layout.h"

namespace tolvane::sim {

inline constexpr uint32_t FLASH_BASE = 0x08000000;
inline constexpr uint32_t DEFAULT_FLASH_SIZE = 16u << 20;

// Status codes the device puts in byte 0 of a status reply.
enum DeviceStatus : uint8_t {
    STATUS_OK = 0,
    STATUS_REFUSED = 1,     // refused on purpose (fault injection)
    STATUS_BAD_HEADER = 2,  // region header unreadable or outside the flash
    STATUS_BAD_DATA = 3,    // data frame outside the current region, or a gap
    STATUS_INCOMPLETE = 4,  // end stage with regions not fully written
    STATUS_MISMATCH = 5,    // verify: flash differs from what the headers promised
    STATUS_NO_SESSION = 6,  // block or end frame before begin
    STATUS_RESTARTING = 7,  // verify refused because the device restarts now
};

// Counts are "the next N of these"; 0 switches a fault off. Every fault waits for request
// frame number `from` (0 for the first frame received, resends counted too), so a fault can
// be aimed at any point of an update.
struct DeviceFaults {
    uint32_t from = 0;
    bool silent = false;  // answers nothing at all
    uint32_t refuseBegin = 0;
    uint32_t refuseEnd = 0;
    uint32_t refuseVerify = 0;
    uint32_t refuseBlock = 0;      // region headers and data frames alike
    uint32_t wrongEcho = 0;        // data acknowledgements that echo another address
    uint32_t wrongDigest = 0;      // region replies whose digest is off by one bit
    uint32_t wrongLength = 0;      // replies one byte short (status 31, identity 128)
    uint32_t restartOnVerify = 0;  // verify requests answered by a refusal and a restart
};

struct DeviceStats {
    uint32_t framesReceived = 0;
    uint32_t identifies = 0;
    uint32_t begins = 0;
    uint32_t headers = 0;
    uint32_t dataFrames = 0;
    uint32_t ends = 0;
    uint32_t verifies = 0;
    uint32_t verifiedOk = 0;
    uint64_t dataBytes = 0;
};

class DeviceModel {
public:
    explicit DeviceModel(uint8_t variant = 0x01, uint32_t flashSize = DEFAULT_FLASH_SIZE);

    DeviceFaults& Faults() { return m_faults; }
    const DeviceStats& Stats() const { return m_stats; }

    // Feeds bytes from the line; replies are appended to the output.
    void Receive(const uint8_t* bytes, size_t count);
    // Takes the replies produced so far.
    std::vector<uint8_t> TakeOutput();
    // True once after a verify request that the device answers by restarting.
    bool TakeRestartRequest();

    // The regions of the last session, and whether the last verify succeeded.
    bool Verified() const { return m_verified; }
    // The data of every region of the last session, in order; what the flash holds there.
    tools::Bytes WrittenData() const;
    // Compares the last session with `image` (region headers and data, as the updater sends
    // them after section selection): the same regions in the same order, and every byte of
    // the flash in them equal to the image's. Empty when they agree, else what differs first.
    std::string CompareFlash(const tools::Bytes& image) const;
    uint32_t RegionCount() const { return static_cast<uint32_t>(m_regions.size()); }

private:
    struct RegionState {
        tools::RegionHeader header;
        uint32_t received = 0;  // bytes written without a gap from the region's start
    };

    void OnFrame(int type, const uint8_t* payload, uint16_t length);
    void OnControl(const uint8_t* payload, uint16_t length);
    void OnRegionHeader(const uint8_t* payload, uint16_t length);
    void OnRegionData(const uint8_t* payload, uint16_t length);
    void SendIdentity();
    void SendStatus(uint8_t status, uint8_t kind = 0, uint32_t address = 0, uint32_t length = 0,
                    const uint8_t* digest = nullptr);
    void SendFrame(uint8_t type, const uint8_t* payload, uint16_t length);
    bool RegionsComplete() const;
    bool FlashMatches() const;
    bool Armed() const { return m_stats.framesReceived > m_faults.from; }
    // Uses up one of a counted fault, if it is armed and any are left.
    bool Take(uint32_t& count);

    uint8_t m_variant;
    std::vector<uint8_t> m_flash;
    DeviceFaults m_faults;
    DeviceStats m_stats;
    FrameReceiver m_receiver;
    std::vector<uint8_t> m_receiveBuffer;
    std::vector<uint8_t> m_output;
    uint8_t m_sequence = 0;
    bool m_session = false;
    bool m_ended = false;
    bool m_verified = false;
    bool m_restartRequested = false;
    std::vector<RegionState> m_regions;
};

}  // namespace tolvane::sim
