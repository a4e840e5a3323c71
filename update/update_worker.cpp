#include "update/update_worker.h"

#include <cstring>

#include "serial/com_number.h"
#include "update/frame_senders.h"
#include "update/load_image.h"
#include "update/md5.h"
#include "update/update_result.h"

namespace tolvane {

namespace {

// The reply's fields as the explanation of a run reads them.
DeviceReply ReplyFacts(const uint8_t* payload, uint16_t length) {
    DeviceReply reply;
    reply.length = length;
    if (length > STATUS_OFFSET_STATUS) reply.status = payload[STATUS_OFFSET_STATUS];
    if (length > STATUS_OFFSET_KIND) reply.kind = payload[STATUS_OFFSET_KIND];
    if (length >= STATUS_OFFSET_ADDRESS + 4) reply.address = GetBE32(payload + STATUS_OFFSET_ADDRESS);
    if (length >= STATUS_OFFSET_LENGTH + 4) reply.regionLength = GetBE32(payload + STATUS_OFFSET_LENGTH);
    return reply;
}

RequestStage ControlStage(uint8_t opcode, uint8_t stage) {
    if (opcode == CONTROL_IDENTIFY) return RequestStage::Identify;
    if (stage == STAGE_BEGIN) return RequestStage::Begin;
    return stage == STAGE_END ? RequestStage::End : RequestStage::Verify;
}

}  // namespace

UpdateWorker::UpdateWorker(WorkerHost& host, Clock& clock) : m_host(host), m_clock(clock) {
    m_receiver.SetHandler(
        [this](int type, const uint8_t* payload, uint16_t length) { HandleDeviceFrame(type, payload, length); });
    m_receiver.SetBuffer(m_context.receiveBuffer.data(), static_cast<uint16_t>(m_context.receiveBuffer.size()));
}

bool UpdateWorker::StopRequested() const { return m_host.Shared().m_stopWorker.load() != 0; }

void UpdateWorker::Exit() {
    m_host.Port().Close();
    m_host.Shared().m_workerExited.store(1);
}

void UpdateWorker::RunPass() {
    m_requested = m_host.Shared().m_updateRequested.Take();
    m_context.requestSnapshot = m_requested.pending ? 1 : 0;
    if (m_context.state != STATE_IDLE && m_context.requestSnapshot == 0) {
        // Withdrawn: the port stays open and the image loaded; no result is posted.
        m_context.state = STATE_IDLE;
        SetProgress(0);
    }
    if (IsWaitingState(m_context.state) && m_host.Port().IsOpen()) {
        const uint32_t count = m_host.Port().ReadAvailable(m_context.readBuffer.data());
        if (count > 0) m_receiver.Feed(m_context.readBuffer.data(), static_cast<uint16_t>(count));
    }
    const bool runStarted = StateAction();
    if (!runStarted && m_context.state == STATE_IDLE) m_clock.Sleep(IDLE_SLEEP_MS);
}

bool UpdateWorker::StateAction() {
    if (m_context.state == STATE_IDLE) {
        if (m_context.requestSnapshot == 0) return false;
        m_run = m_requested;
        m_host.Shared().RecordSignature(std::nullopt);
        RecordRequest({});
        m_context.runVariant = VARIANT_ANY;
        m_context.regionsNamed = 0;
        SelectAndOpenPort();
        if (!m_host.Port().IsOpen()) {
            FinishUpdate(UPDATE_ERR_OPEN_PORT, RunFault::PortNotOpened);
            return false;
        }
        SetProgress(0);
        m_context.retryBudget = IDENTIFY_RETRY_BUDGET;
        m_context.state = STATE_SEND_IDENTIFY;
        return true;
    }
    const StateRequest* request = RequestOf(m_context.state);
    if (request == nullptr) return false;
    if (IsWaitingState(m_context.state)) {
        ApplyTimeoutRule(*request);
        return false;
    }
    if (m_context.state == STATE_SEND_IDENTIFY) {
        // A run takes no byte that arrived before its first request: a reply still on its way
        // to a withdrawn run, or half a frame, would otherwise be read as this run's answer.
        m_host.Port().DiscardInput();
        m_receiver.Reset();
        m_context.replies.StartRun();
    }
    WriteRequest(*request);
    return false;
}

void UpdateWorker::WriteRequest(const StateRequest& request) {
    if (request.block) {
        SendBlock();
    } else {
        SendControlRequest(request.opcode, request.stage, request.wait);
    }
}

void UpdateWorker::SendControlRequest(uint8_t opcode, uint8_t stage, UpdateState nextState) {
    RecordRequest({ControlStage(opcode, stage)});
    if (!SendControl(m_context, m_host.Port(), opcode, stage)) {
        FinishUpdate(UPDATE_ERR_COMM, RunFault::FrameNotTaken);
        return;
    }
    m_context.lastSendTime = m_clock.GetTickCount64();
    m_context.state = nextState;
    if (opcode == CONTROL_STAGE) m_context.replies.RequestWritten(m_context.lastSendTime, stage == STAGE_VERIFY);
}

void UpdateWorker::SendBlock() {
    const bool header = m_context.sendRegionHeaderNext;
    const bool sent = header ? SendRegionHeader(m_context, m_host.Port()) : SendRegionData(m_context, m_host.Port());
    if (header) {
        RecordRequest({RequestStage::RegionHeader});
    } else {
        RecordRequest({RequestStage::RegionData, GetBE32(m_context.lastDataHeader.data()), m_context.lastBlockLength});
    }
    if (!sent) {
        FinishUpdate(UPDATE_ERR_COMM, RunFault::FrameNotTaken);
        return;
    }
    m_context.state = STATE_WAIT_BLOCK;
    m_context.lastSendTime = m_clock.GetTickCount64();
    m_context.awaitedBlockReply = header ? REPLY_KIND_REGION_HEADER : REPLY_KIND_REGION_DATA;
    m_context.replies.RequestWritten(m_context.lastSendTime, false);
}

void UpdateWorker::RecordRequest(const SentRequest& request) {
    // A request written again (after a time-out, a refusal or a wrong echo) counts on; another
    // request starts its own count.
    if (!(request == m_context.lastRequest)) {
        m_context.sends = 0;
        m_context.refusals = 0;
        m_context.wrongEchoes = 0;
    }
    if (request.stage != RequestStage::None) ++m_context.sends;
    m_context.lastRequest = request;
    m_host.Shared().RecordRequest(request);
}

void UpdateWorker::ApplyTimeoutRule(const StateRequest& request) {
    if (!(m_context.lastSendTime + REPLY_TIMEOUT_MS < m_clock.GetTickCount64())) return;
    // With nothing owed in the block wait, this is one of the pauses the walk makes after a
    // region reply or a region's last data acknowledgement, not a silent device.
    const bool pause = m_context.state == STATE_WAIT_BLOCK && m_context.awaitedBlockReply == 0;
    if (m_context.retryBudget == 0) {
        if (pause) {
            const uint32_t resends = BLOCK_RETRY_BUDGET - m_context.pausesTaken;
            FinishUpdate(UPDATE_ERR_TIMEOUT, RunFault::NoReply, {},
                         PauseBudgetSpent{m_context.regionsNamed, m_context.pausesTaken, resends});
        } else {
            FinishUpdate(UPDATE_ERR_TIMEOUT, RunFault::NoReply);
        }
        return;
    }
    WriteRequest(request);
    if (m_context.state == STATE_IDLE) return;
    --m_context.retryBudget;
    if (pause) ++m_context.pausesTaken;
}

void UpdateWorker::HandleDeviceFrame(int type, const uint8_t* payload, uint16_t length) {
    // Once a run has finished, further frames of the same read belong to no run; they must
    // not post a second result for it.
    if (m_context.state == STATE_IDLE) return;
    if (type == FRAME_CONTROL) {
        OnIdentityReply(payload, length);
    } else if (type == FRAME_STATUS) {
        HandleStatusReply(payload, length);
    }
}

void UpdateWorker::OnIdentityReply(const uint8_t* payload, uint16_t length) {
    if (length != IDENTITY_REPLY_LENGTH || payload[0] != 0) {
        DeviceReply reply;
        reply.length = length;
        reply.status = length > 0 ? payload[0] : 0;
        FinishUpdate(UPDATE_ERR_INVALID_RESPONSE,
                     length != IDENTITY_REPLY_LENGTH ? RunFault::IdentityLength : RunFault::IdentityStatus, reply);
        return;
    }
    if (m_context.state != STATE_WAIT_IDENTIFY) return;
    m_host.Shared().m_deviceVariant.store(payload[IDENTITY_VARIANT_OFFSET]);
    m_context.runVariant = payload[IDENTITY_VARIANT_OFFSET];
    // The package is read and checked now that the variant is known, before the device is
    // asked to begin: a package that would be refused leaves the device as it was.
    if (!LoadCheckedImage()) return;
    m_context.retryBudget = BEGIN_RETRY_BUDGET;
    m_context.state = STATE_SEND_BEGIN;
}

bool UpdateWorker::LoadCheckedImage() {
    m_context.lastBlockLength = 0;
    m_context.image.Release();
    const std::shared_ptr<const FirmwarePackage> package = m_run.package;
    if (!package) {
        // The host could not read one.
        FinishUpdate(m_run.unread,
                     m_run.unread == UPDATE_ERR_MEMORY ? RunFault::NoMemory : RunFault::PackageUnreadable);
        return false;
    }
    // The host judged the signature when it read the package; it is judged again here, under
    // this host's rule, on the very bytes about to be sent: a package it refuses never
    // reaches the device, whatever a front end did. The signature covers the whole file, so it
    // is judged before the device's sections are taken out of it.
    const SignatureVerdict verdict = JudgeSignature(package->Data(), package->Size(), package->SourceName(),
                                                    package->SignatureFile(), m_host.Signatures());
    m_host.Shared().RecordSignature(verdict);
    if (verdict.Refused()) {
        FinishUpdate(UPDATE_ERR_BROKEN_PACKAGE, RunFault::SignatureRefused);
        return false;
    }
    const uint8_t variant = m_host.Shared().m_deviceVariant.load();
    // An image of more regions than one update sends would run out of retries in its pauses
    // after five: refused now, before begin, unless a person asked to send it anyway.
    if (const auto regions = package->RegionsFor(variant);
        regions && *regions > MAX_REGIONS_PER_UPDATE && !m_host.AllowsMoreRegions()) {
        FinishUpdate(UPDATE_ERR_BROKEN_PACKAGE, RunFault::RegionsRefused, {}, std::nullopt, regions);
        return false;
    }
    // The worker's own copy: section selection cuts it in place; the package stays as read.
    const UpdateResult copied = CopyImage(package->Data(), package->Size(), m_context.image);
    if (copied != UPDATE_SUCCESS) {
        FinishUpdate(copied, RunFault::NoMemory);
        return false;
    }
    SelectSections(m_context.image.data.get(), m_context.image.size, variant);
    m_context.imageOffset = 0;
    if (m_context.image.size <= REGION_HEADER_SIZE) {
        FinishUpdate(UPDATE_ERR_BROKEN_PACKAGE, RunFault::ImageTooSmall);
        return false;
    }
    return true;
}

void UpdateWorker::HandleStatusReply(const uint8_t* payload, uint16_t length) {
    if (length != STATUS_REPLY_LENGTH) {
        FinishUpdate(UPDATE_ERR_INVALID_RESPONSE, RunFault::StatusLength, ReplyFacts(payload, length));
        return;
    }
    const uint8_t status = payload[STATUS_OFFSET_STATUS];
    const uint8_t kind = payload[STATUS_OFFSET_KIND];
    ReplyLedger& replies = m_context.replies;
    if (IsWaitingState(m_context.state)) replies.ReplyArrived(m_clock.GetTickCount64());
    switch (m_context.state) {
    case STATE_WAIT_BEGIN:
        if (replies.TakeSpare()) break;
        if (status == 0) {
            replies.Answered(false);
            OnBeginAccepted();
        } else {
            ++m_context.refusals;
            if (m_context.retryBudget > 0) {
                replies.Refused();
                --m_context.retryBudget;
                m_context.state = STATE_SEND_BEGIN;
            } else {
                FinishUpdate(UPDATE_ERR_OPERATION_FAILED, RunFault::Refused, ReplyFacts(payload, length));
            }
        }
        break;
    case STATE_WAIT_BLOCK:
        OnBlockReply(status, kind, payload);  // a status reply is 32 bytes here
        break;
    case STATE_WAIT_END:
        if (replies.TakeSpare()) break;
        if (status == 0) {
            replies.Answered(false);
            m_context.image.Release();
            m_context.retryBudget = VERIFY_RETRY_BUDGET;
            m_context.verifyReopens = 0;
            m_context.state = STATE_SEND_VERIFY;
        } else {
            ++m_context.refusals;
            if (m_context.retryBudget > 0) {
                replies.Refused();
                --m_context.retryBudget;
                m_context.state = STATE_SEND_END;
            } else {
                FinishUpdate(UPDATE_ERR_OPERATION_FAILED, RunFault::Refused, ReplyFacts(payload, length));
            }
        }
        break;
    case STATE_WAIT_VERIFY:
        // Success is read only from a reply that cannot be an earlier request's answer.
        if (replies.TakeVerifySpare()) break;
        if (status == 0) {
            FinishUpdate(UPDATE_SUCCESS);
            break;
        }
        ++m_context.refusals;
        if (m_context.retryBudget == 0) {
            FinishUpdate(UPDATE_ERR_VERIFICATION, RunFault::Refused, ReplyFacts(payload, length));
        } else if (m_context.verifyReopens >= VERIFY_REOPEN_ROUNDS) {
            FinishUpdate(UPDATE_ERR_VERIFICATION, RunFault::VerifyRestartsSpent, ReplyFacts(payload, length));
        } else {
            replies.Refused();
            ReopenAfterVerifyRefusal();
        }
        break;
    default: break;  // not waiting for a status reply
    }
}

void UpdateWorker::OnBeginAccepted() {
    // The image was read and checked before begin went out; it is sent as it was read.
    m_context.lastBlockLength = 0;
    m_context.retryBudget = BLOCK_RETRY_BUDGET;
    m_context.imageOffset = 0;
    m_context.sendRegionHeaderNext = true;
    m_context.awaitedBlockReply = 0;
    m_context.regionsNamed = 0;
    m_context.pausesTaken = 0;
    m_context.state = STATE_SEND_BLOCK;
}

void UpdateWorker::OnBlockReply(uint8_t status, uint8_t kind, const uint8_t* payload) {
    ReplyLedger& replies = m_context.replies;
    if (status == 0 && NamesAwaitedBlock(kind, payload)) {
        replies.Answered(true);
        if (kind == REPLY_KIND_REGION_HEADER) {
            OnRegionNamed(payload);
        } else {
            OnDataAcknowledged();
        }
        return;
    }
    if (replies.TakeSpare()) return;
    if (m_context.awaitedBlockReply == 0) return;  // the last block frame is already acknowledged
    const DeviceReply reply = ReplyFacts(payload, STATUS_REPLY_LENGTH);
    if (status != 0) {
        replies.Refused();
        ++m_context.refusals;
        RefuseBlock(kind == REPLY_KIND_REGION_HEADER ? UPDATE_ERR_NOT_ALLOWED : UPDATE_ERR_PROGRAMMING,
                    RunFault::Refused, reply);
        return;
    }
    if (kind != REPLY_KIND_REGION_HEADER && kind != REPLY_KIND_REGION_DATA) {
        FinishUpdate(UPDATE_ERR_INVALID_RESPONSE, RunFault::UnexpectedKind, reply);
        return;
    }
    if (kind != m_context.awaitedBlockReply) return;  // answers an earlier frame
    // A data acknowledgement that echoes another address.
    replies.Refused();
    ++m_context.wrongEchoes;
    RefuseBlock(UPDATE_ERR_PROGRAMMING, RunFault::WrongEcho, reply);
}

bool UpdateWorker::NamesAwaitedBlock(uint8_t kind, const uint8_t* payload) const {
    if (m_context.awaitedBlockReply == 0 || kind != m_context.awaitedBlockReply) return false;
    if (kind == REPLY_KIND_REGION_HEADER) return true;
    return std::memcmp(payload + STATUS_OFFSET_ADDRESS, m_context.lastDataHeader.data(), 4) == 0;
}

void UpdateWorker::RefuseBlock(int32_t codeWhenSpent, RunFault fault, const DeviceReply& reply) {
    if (m_context.retryBudget > 0) {
        --m_context.retryBudget;
        m_context.state = STATE_SEND_BLOCK;
    } else {
        FinishUpdate(codeWhenSpent, fault, reply);
    }
}

void UpdateWorker::OnRegionNamed(const uint8_t* payload) {
    m_context.awaitedBlockReply = 0;
    ++m_context.regionsNamed;
    m_context.sendRegionHeaderNext = false;
    m_context.regionSent = 0;
    m_context.imageOffset += m_context.lastBlockLength;
    m_context.regionAddress = GetBE32(payload + STATUS_OFFSET_ADDRESS);
    m_context.regionLength = GetBE32(payload + STATUS_OFFSET_LENGTH);
    DeviceReply reply = ReplyFacts(payload, STATUS_REPLY_LENGTH);
    if (uint64_t{m_context.imageOffset} + m_context.regionLength > m_context.image.size) {
        FinishUpdate(UPDATE_ERR_BROKEN_PACKAGE, RunFault::RegionOverrun, reply);
        return;
    }
    Md5Digest digest{};
    const bool hashed = Md5(m_context.image.data.get() + m_context.imageOffset, m_context.regionLength, digest);
    if (!hashed) {
        FinishUpdate(UPDATE_ERR_BROKEN_PACKAGE, RunFault::DigestUnavailable, reply);
        return;
    }
    if (std::memcmp(digest.data(), payload + STATUS_OFFSET_DIGEST, digest.size()) != 0) {
        std::memcpy(reply.deviceDigest.data(), payload + STATUS_OFFSET_DIGEST, reply.deviceDigest.size());
        reply.packageDigest = digest;
        FinishUpdate(UPDATE_ERR_BROKEN_PACKAGE, RunFault::DigestDiffers, reply);
        return;
    }
    // The state stays STATE_WAIT_BLOCK: the first data frame goes out by the timeout rule.
}

void UpdateWorker::OnDataAcknowledged() {
    m_context.awaitedBlockReply = 0;
    m_context.imageOffset += m_context.lastBlockLength;
    m_context.regionSent += m_context.lastBlockLength;
    const uint32_t imageSize = m_context.image.size;
    SetProgress(static_cast<int>(uint64_t{m_context.imageOffset} * 100 / imageSize));
    if (m_context.imageOffset >= imageSize) {
        m_context.state = STATE_SEND_END;
    } else if (m_context.regionSent < m_context.regionLength) {
        m_context.state = STATE_SEND_BLOCK;
    } else if (imageSize - m_context.imageOffset <= REGION_HEADER_SIZE) {
        FinishUpdate(UPDATE_ERR_BROKEN_PACKAGE, RunFault::ShortAfterRegion);
    } else {
        // Region complete; the next header goes out by the timeout rule.
        m_context.sendRegionHeaderNext = true;
    }
}

void UpdateWorker::ReopenAfterVerifyRefusal() {
    // The device is restarting. Nothing else happens during the tries: no reading, and (unless
    // the host asks for it) no look at m_stopWorker.
    ++m_context.verifyReopens;
    m_host.Port().Close();
    for (int attempt = 0; attempt < VERIFY_REOPEN_TRIES; ++attempt) {
        if (!PauseBeforeReopen()) {
            // Stopped: the run is withdrawn with the port closed, and nothing is reported.
            m_context.state = STATE_IDLE;
            m_context.requestSnapshot = 0;
            return;
        }
        if (SelectAndOpenPort()) {
            m_context.state = STATE_SEND_VERIFY;
            return;
        }
    }
    FinishUpdate(UPDATE_ERR_VERIFICATION, RunFault::VerifyPortGone);
}

bool UpdateWorker::PauseBeforeReopen() {
    if (!m_host.StopEndsReopenPauses()) {
        m_clock.Sleep(VERIFY_REOPEN_PAUSE_MS);
        return true;
    }
    for (uint32_t slept = 0; slept < VERIFY_REOPEN_PAUSE_MS; slept += REOPEN_PAUSE_SLICE_MS) {
        if (StopRequested()) return false;
        m_clock.Sleep(REOPEN_PAUSE_SLICE_MS);
    }
    return !StopRequested();
}

void UpdateWorker::FinishUpdate(int32_t code, RunFault fault, const DeviceReply& reply,
                                std::optional<PauseBudgetSpent> pauseBudget, std::optional<size_t> regionsRefused) {
    RunOutcome outcome;
    outcome.code = code;
    outcome.fault = fault;
    outcome.reply = reply;
    outcome.lastRequest = m_context.lastRequest;
    outcome.sends = m_context.sends;
    outcome.refusals = m_context.refusals;
    outcome.wrongEchoes = m_context.wrongEchoes;
    outcome.imageSize = m_context.image.size;
    outcome.imageOffset = m_context.imageOffset;
    outcome.regionsNamed = m_context.regionsNamed;
    outcome.deviceVariant = m_context.runVariant;
    outcome.line = m_host.Port().LineFailure();
    if (fault == RunFault::PortNotOpened || fault == RunFault::VerifyPortGone)
        outcome.open = m_host.Port().OpenFailure();
    outcome.pauseBudget = pauseBudget;
    outcome.regionsRefused = regionsRefused;
    m_host.Port().Close();
    m_context.state = STATE_IDLE;
    m_host.Shared().m_updateRequested.Clear();
    m_context.requestSnapshot = 0;
    m_context.image.Release();
    m_context.awaitedBlockReply = 0;
    m_host.PostUpdateDone(outcome);
}

bool UpdateWorker::SelectAndOpenPort() {
    const auto selection = m_host.SelectedPortData();
    const int portNumber = selection ? ComNumberOf(*selection) : 0;
    SerialChannel& port = m_host.Port();
    // A port left open by a withdrawn run is kept only for the same selection; the run always
    // talks to the port the list shows. It is closed before the new number is recorded, so
    // the device-change handling never sees the new number beside the old port.
    if (port.IsOpen() && m_context.openPortNumber != portNumber) port.Close();
    m_host.Shared().m_portNumber.store(portNumber);
    if (port.IsOpen()) return false;
    if (!port.Open(portNumber)) return false;
    m_context.openPortNumber = portNumber;
    return true;
}

void UpdateWorker::SetProgress(int position) {
    ProgressReport report;
    report.position = position;
    report.imageOffset = m_context.imageOffset;
    report.imageSize = m_context.image.size;  // 0 while no image is loaded
    m_host.PostProgress(report);
}

uint32_t UpdateWorkerThread(WorkerHost& host, Clock& clock) {
    UpdateWorker worker(host, clock);
    do {
        worker.RunPass();
    } while (!worker.StopRequested());
    worker.Exit();
    return 0;
}

}  // namespace tolvane
