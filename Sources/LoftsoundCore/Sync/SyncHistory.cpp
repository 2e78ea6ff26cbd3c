/*
 * Holds recent frames so that a late joiner can be sent a run of them at once. Each remember call
 * appends at the back and trims from the front in the same step, so trimming happens only when new
 * frames arrive. The backlog calls choose a start index and leave the copying to framesFrom, which
 * takes everything from there to the newest. One mutex covers the lists, and each public call that
 * touches them takes it once.
 */
#include "LoftsoundCore/Sync/SyncHistory.h"

#include <algorithm>

namespace loftsound {

SyncHistory::SyncHistory(double keepAudioMs) : keepAudioMs_(keepAudioMs) {}

void SyncHistory::List::append(Entry entry) {
    // Equal stamps still count as ordered. Once cleared, the flag stays false until dropBefore has
    // removed the out-of-order entries or the list is replaced.
    if (!entries.empty() && entry.macMs < entries.back().macMs) ordered = false;
    entries.push_back(std::move(entry));
}

void SyncHistory::List::dropBefore(double cutoff) {
    // Only the front is tested, even in an unordered list: with stamps 5000, 100 and a cutoff of
    // 1000 nothing goes yet, and the 100 stays until the front itself falls below a cutoff.
    if (entries.empty() || !(entries.front().macMs < cutoff)) return;
    if (ordered) {
        while (!entries.empty() && entries.front().macMs < cutoff)
            entries.pop_front();
        return;
    }
    std::erase_if(entries, [&](const Entry& e) { return e.macMs < cutoff; });
    // Checked again after the sweep, so that the list returns to the cheap path once the jump has
    // aged out.
    ordered = std::is_sorted(entries.begin(), entries.end(),
                             [](const Entry& a, const Entry& b) { return a.macMs < b.macMs; });
}

void SyncHistory::remember(const std::string& codec, double macMs, SyncBytes frame) {
    std::lock_guard guard(lock_);
    List& list = codec == "aac" ? aac_ : pcm_;
    list.append(Entry{macMs, std::move(frame), false});
    // The cutoff follows the new stamp, not a clock: keeping 5000 ms, a frame at 12000 drops those
    // before 7000 and leaves one at exactly 7000.
    list.dropBefore(macMs - keepAudioMs_);
}

void SyncHistory::rememberReference(double macMs, SyncBytes pcm) {
    std::lock_guard guard(lock_);
    reference_.push_back(Entry{macMs, std::move(pcm), false});
    while (reference_.size() > maxReferenceChunks)
        reference_.pop_front();
}

void SyncHistory::rememberVideo(double macMs, SyncBytes frame, bool isKey, double keepFromMs) {
    std::lock_guard guard(lock_);
    video_.push_back(Entry{macMs, std::move(frame), isKey});
    // Searched from the newest back: with keyframes at 1000, 3000 and 5000 and keepFromMs 4000,
    // the one at 3000 becomes the front. Without a match nothing is erased here.
    for (size_t i = video_.size(); i-- > 0;) {
        if (video_[i].isKey && video_[i].macMs <= keepFromMs) {
            video_.erase(video_.begin(), video_.begin() + ptrdiff_t(i));
            break;
        }
    }
    // Frames before the oldest keyframe are never replayed (a backlog starts at a keyframe), and
    // nothing further back than maxVideoKeepMs is kept: both only cost memory.
    const double cutoff = macMs - maxVideoKeepMs;
    // A keyframe past the cutoff takes its dependent frames with it, even younger ones, since they
    // cannot be decoded without it. Afterwards the list is empty or starts with a keyframe.
    while (!video_.empty() && (!video_.front().isKey || video_.front().macMs < cutoff)) {
        video_.pop_front();
        while (!video_.empty() && !video_.front().isKey)
            video_.pop_front();
    }
}

std::vector<SyncBytes> SyncHistory::framesFrom(const std::deque<Entry>& entries, size_t first) {
    std::vector<SyncBytes> out;
    if (first >= entries.size()) return out;
    out.reserve(entries.size() - first);
    for (size_t i = first; i < entries.size(); ++i)
        out.push_back(entries[i].frame);
    return out;
}

std::vector<SyncBytes> SyncHistory::backlog(const std::string& codec, double fromMs) const {
    std::lock_guard guard(lock_);
    const List& list = codec == "aac" ? aac_ : pcm_;
    const auto& entries = list.entries;
    if (list.ordered) {
        const auto it = std::lower_bound(entries.begin(), entries.end(), fromMs,
                                         [](const Entry& e, double t) { return e.macMs < t; });
        return framesFrom(entries, size_t(it - entries.begin()));
    }
    // Binary search needs sorted stamps, so this walks from the oldest. Frames after the match are
    // sent even if stamped before fromMs.
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.macMs >= fromMs; });
    return framesFrom(entries, size_t(it - entries.begin()));
}

std::vector<SyncBytes> SyncHistory::videoBacklog(double fromMs) const {
    std::lock_guard guard(lock_);
    std::optional<size_t> start;
    for (size_t i = video_.size(); i-- > 0;) {
        if (video_[i].isKey && video_[i].macMs <= fromMs) {
            start = i;
            break;
        }
    }
    // No keyframe is early enough, so playback has to begin later than asked, at the first one
    // held.
    if (!start) {
        const auto it = std::find_if(video_.begin(), video_.end(), [](const Entry& e) { return e.isKey; });
        if (it == video_.end()) return {};
        start = size_t(it - video_.begin());
    }
    return framesFrom(video_, *start);
}

std::optional<std::vector<uint8_t>> SyncHistory::referencePacket() const {
    std::vector<SyncBytes> chunks;
    double firstStamp = 0;
    {
        std::lock_guard guard(lock_);
        const size_t count = reference_.size();
        if (count == 0) return std::nullopt;
        // With 150 chunks stored this takes indexes 50 to 89; with 60 it takes 0 to 39, and with
        // 20 all of them.
        const size_t first = count > referencePacketBack ? count - referencePacketBack : 0;
        const size_t end = std::min(count, first + referencePacketChunks);
        firstStamp = reference_[first].macMs;
        for (size_t i = first; i < end; ++i)
            chunks.push_back(reference_[i].frame);
    }
    // The lock is already released: the copied handles are enough to join the bytes. The header
    // carries only the first chunk's stamp, so the chunks must stay in stored order.
    size_t bytes = SyncWire::headerBytes;
    for (const auto& chunk : chunks)
        bytes += chunk ? chunk->size() : 0;
    std::vector<uint8_t> packet;
    packet.reserve(bytes);
    SyncWire::appendHeader(packet, SyncPacketType::reference, firstStamp);
    for (const auto& chunk : chunks)
        if (chunk) packet.insert(packet.end(), chunk->begin(), chunk->end());
    return packet;
}

void SyncHistory::clear() {
    std::lock_guard guard(lock_);
    // A fresh List also sets the ordered flag back to true.
    pcm_ = List{};
    aac_ = List{};
    video_.clear();
}

SyncHistory::Counts SyncHistory::counts() const {
    std::lock_guard guard(lock_);
    return Counts{pcm_.entries.size(), aac_.entries.size(), video_.size(), reference_.size()};
}

} // namespace loftsound
