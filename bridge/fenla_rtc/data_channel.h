// Data channels for the room client: the channel settings in the library's form, one observer
// per channel, and messages both ways as byte buffers.
//
// Threads: any; the observer lock serialises registering with the channel's callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "webrtc/peer_connection_interface.h"

namespace fenla_rtc {

class RtcRuntime;

struct DataChannelInit {
  bool ordered = true;
  bool has_max_retransmit_time = false;
  std::int32_t max_retransmit_time = 0;
  bool has_max_retransmits = false;
  std::int32_t max_retransmits = 0;
  std::string protocol;
  bool negotiated = false;
  std::int32_t id = -1;
  bool has_priority = false;
  std::int32_t priority = 0;  // 0 very low, 1 low, 2 medium, 3 high
};

webrtc::DataChannelInit to_native_data_channel_init(const DataChannelInit& init);

// Borrowed bytes, valid during the call that carries them.
struct DataBuffer {
  const std::uint8_t* ptr = nullptr;
  std::uint64_t len = 0;
  bool binary = false;
};

// The library's numbering: connecting, open, closing, closed.
enum class DataState : std::int32_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

class DataChannelObserverWrapper {
 public:
  virtual ~DataChannelObserverWrapper() = default;
  virtual void on_state_change(DataState state) = 0;
  virtual void on_message(const DataBuffer& buffer) = 0;
  virtual void on_buffered_amount_change(std::uint64_t sent_data_size) = 0;
};

class DataChannel;

class NativeDataChannelObserver : public webrtc::DataChannelObserver {
 public:
  NativeDataChannelObserver(std::unique_ptr<DataChannelObserverWrapper> observer,
                            const DataChannel* channel)
      : observer_(std::move(observer)), channel_(channel) {}
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(std::uint64_t sent_data_size) override;

 private:
  std::unique_ptr<DataChannelObserverWrapper> observer_;
  const DataChannel* channel_;
};

class DataChannel {
 public:
  DataChannel(std::shared_ptr<RtcRuntime> runtime,
              webrtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  // The observer goes first: it is never called once its wrapper is going.
  ~DataChannel();

  // Only the last registered observer hears from the channel.
  void register_observer(std::unique_ptr<DataChannelObserverWrapper> observer);
  // Copies the bytes; true when the library took the message.
  bool send(const DataBuffer& buffer) const;
  std::int32_t id() const { return channel_->id(); }
  std::string label() const { return channel_->label(); }
  DataState state() const { return DataState(channel_->state()); }
  void close() const { channel_->Close(); }

 private:
  std::mutex observer_lock_;
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::unique_ptr<NativeDataChannelObserver> observer_;
};

}  // namespace fenla_rtc
