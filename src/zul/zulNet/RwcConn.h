// A connection assembled from its parts: reads and writes go to an underlying
// connection, Close to a closer of its own (which usually closes the
// underlying connection and then releases what belongs to it, such as a route
// kept for the connection's peer).
#pragma once

#include <functional>
#include <mutex>

#include "zul/zulNet/conn.h"

namespace zulNet {

class RwcOverConn : public Conn {
 public:
  RwcOverConn(ConnPtr underlying, std::function<zulErr::Status()> closer)
      : underlying_(std::move(underlying)), closer_(std::move(closer)) {}

  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override { return underlying_->Read(buf); }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    return underlying_->Write(buf);
  }
  zulErr::Result<std::span<uint8_t>> ReadInPlace(std::span<uint8_t> buf) override {
    return underlying_->ReadInPlace(buf);
  }
  zulErr::Result<size_t> WriteInPlace(std::span<uint8_t> frame, size_t head, size_t tail) override {
    return underlying_->WriteInPlace(frame, head, tail);
  }
  zulErr::Result<size_t> ReadMany(std::span<std::span<uint8_t>> bufs,
                                  std::vector<zulErr::Error>* unopened) override {
    return underlying_->ReadMany(bufs, unopened);
  }
  zulErr::Status WriteManyInPlace(std::span<const std::span<uint8_t>> frames, size_t head,
                                  size_t tail) override {
    return underlying_->WriteManyInPlace(frames, head, tail);
  }
  // Runs the closer once, however many threads call it; a caller that comes
  // while it runs waits for it. Later calls report success.
  zulErr::Status Close() override;
  std::string LocalAddr() const override { return underlying_->LocalAddr(); }
  std::string RemoteAddr() const override { return underlying_->RemoteAddr(); }
  zulErr::Status SetDeadline(Deadline t) override { return underlying_->SetDeadline(t); }
  zulErr::Status SetReadDeadline(Deadline t) override { return underlying_->SetReadDeadline(t); }
  zulErr::Status SetWriteDeadline(Deadline t) override { return underlying_->SetWriteDeadline(t); }

  const ConnPtr& GetUnderlyingConn() const { return underlying_; }

 private:
  ConnPtr underlying_;
  std::function<zulErr::Status()> closer_;
  std::once_flag closeOnce_;
};

}  // namespace zulNet
