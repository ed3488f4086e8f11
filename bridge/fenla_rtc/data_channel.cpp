/*
 * Connects the room client's data channels to the library's. Settings are translated by
 * to_native_data_channel_init, outgoing bytes are copied into a library buffer, and library events
 * pass through NativeDataChannelObserver to the client's wrapper. DataChannel owns that observer
 * while the library channel is only registered with it, so it must be unregistered before it is
 * replaced or destroyed.
 */
#include "fenla_rtc/data_channel.h"

#include <array>

#include "webrtc/logging.h"

namespace fenla_rtc {

webrtc::DataChannelInit to_native_data_channel_init(const DataChannelInit& init) {
  // The standard's priority values of the four levels.
  static constexpr std::array<int, 4> kPriorities = {128, 256, 512, 1024};
  webrtc::DataChannelInit out;
  out.reliable = false;
  out.ordered = init.ordered;
  // Cuts the name at the first NUL; without one, find returns npos and the whole string is kept.
  out.protocol = init.protocol.substr(0, init.protocol.find('\0'));
  out.negotiated = init.negotiated;
  out.id = init.id;
  if (init.has_max_retransmit_time) out.maxRetransmitTime = init.max_retransmit_time;
  if (init.has_max_retransmits) out.maxRetransmits = init.max_retransmits;
  // Medium, 2, becomes 512. A level outside 0 to 3 is ignored and leaves the library's default.
  if (init.has_priority && init.priority >= 0 && init.priority < 4) {
    out.priority = kPriorities[std::size_t(init.priority)];
  }
  return out;
}

void NativeDataChannelObserver::OnStateChange() { observer_->on_state_change(channel_->state()); }

void NativeDataChannelObserver::OnMessage(const webrtc::DataBuffer& buffer) {
  observer_->on_message({buffer.data.data(), buffer.data.size(), buffer.binary});
}

void NativeDataChannelObserver::OnBufferedAmountChange(std::uint64_t sent_data_size) {
  observer_->on_buffered_amount_change(sent_data_size);
}

DataChannel::DataChannel(std::shared_ptr<RtcRuntime> runtime,
                         webrtc::scoped_refptr<webrtc::DataChannelInterface> channel)
    : runtime_(std::move(runtime)), channel_(std::move(channel)) {
  RTC_LOG(LS_VERBOSE) << "DataChannel::DataChannel()";
}

DataChannel::~DataChannel() {
  RTC_LOG(LS_VERBOSE) << "DataChannel::~DataChannel()";
  std::lock_guard lock(observer_lock_);
  if (observer_) channel_->UnregisterObserver();
  observer_.reset();
}

void DataChannel::register_observer(std::unique_ptr<DataChannelObserverWrapper> observer) {
  std::lock_guard lock(observer_lock_);
  // Detach before the assignment below destroys the old observer, which the channel could
  // otherwise still call.
  channel_->UnregisterObserver();
  observer_ = std::make_unique<NativeDataChannelObserver>(std::move(observer), this);
  channel_->RegisterObserver(observer_.get());
}

bool DataChannel::send(const DataBuffer& buffer) const {
  std::vector<std::uint8_t> bytes;
  // A null pointer or zero length still sends a message, an empty one.
  if (buffer.ptr && buffer.len) bytes.assign(buffer.ptr, buffer.ptr + buffer.len);
  return channel_->Send(webrtc::DataBuffer(std::move(bytes), buffer.binary));
}

}  // namespace fenla_rtc
