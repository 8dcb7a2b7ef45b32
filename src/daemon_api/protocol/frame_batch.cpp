/*
 * Each entry holds a frame's encoded header and a view of its payload. The entry also owns the
 * payload through keep when the batch owns or shares it, and the gather list is rebuilt from the
 * entries on demand.
 */
#include "daemon_api/protocol/frame_batch.hpp"

namespace zorvane::daemon_api::protocol {

void FrameBatch::push(FrameKind kind, std::string_view payload, std::shared_ptr<const std::string> keep) {
  // The header is encoded first, so an oversized payload throws before entries_ or size_ change.
  const auto header = encode_frame_header(kind, payload.size());
  entries_.push_back(Entry{header, payload, std::move(keep)});
  size_ += header.size() + payload.size();
}

void FrameBatch::add(FrameKind kind, std::string payload) {
  // On the heap, the payload's bytes stay where they are when the entries move.
  add(kind, std::make_shared<const std::string>(std::move(payload)));
}

void FrameBatch::add(FrameKind kind, std::shared_ptr<const std::string> payload) {
  // A null pointer adds a frame with an empty payload.
  const std::string_view bytes = payload ? std::string_view(*payload) : std::string_view();
  push(kind, bytes, std::move(payload));
}

void FrameBatch::add_borrowed(FrameKind kind, std::string_view payload) { push(kind, payload, nullptr); }

std::vector<boost::asio::const_buffer>& FrameBatch::buffers() {
  buffers_.clear();
  buffers_.reserve(entries_.size() * 2);
  for (const Entry& entry : entries_) {
    buffers_.push_back(boost::asio::buffer(entry.header));
    // An empty payload gets no buffer, so a header-only frame takes one buffer instead of two.
    if (!entry.payload.empty()) {
      buffers_.push_back(boost::asio::buffer(entry.payload.data(), entry.payload.size()));
    }
  }
  return buffers_;
}

void FrameBatch::clear() {
  entries_.clear();
  buffers_.clear();
  size_ = 0;
}

}  // namespace zorvane::daemon_api::protocol
