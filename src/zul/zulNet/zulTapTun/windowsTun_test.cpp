#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "zul/zulNet/zulNet.h"
#include "zul/zulNet/zulNetTesting/pipePair_windows.h"
#include "zul/zulNet/zulTapTun/windowsTun.h"
#include "zul/zulSys/zulSys.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using zulNetTesting::PipePair;

Bytes packet(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

zulErr::Result<Bytes> readOne(zulTapTun::Tun& tun) {
  Bytes buf(2000);
  auto n = tun.Read(buf);
  if (!n) return zulErr::Fail(n.error());
  buf.resize(*n);
  return buf;
}

// The value the next new handle gets. Handle slots are reused, so it stays
// the same across calls that close every handle they open, and moves on as
// soon as one stays open.
uintptr_t nextHandle() {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::CloseHandle(h);
  return reinterpret_cast<uintptr_t>(h);
}

TEST(WindowsTun, OnePacketPerCallInEitherDirection) {
  PipePair pipe;
  ASSERT_TRUE(pipe.Ok());
  zulTapTun::Tun tun(pipe.TakeDevice());

  // Waiting packets: the reads complete at once, each with its own length.
  ASSERT_TRUE(pipe.Send(packet(20, 1)));
  ASSERT_TRUE(pipe.Send(packet(1399, 2)));
  auto a = readOne(tun);
  auto b = readOne(tun);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, packet(20, 1));
  EXPECT_EQ(*b, packet(1399, 2));

  for (size_t n : {20u, 576u, 1399u}) {
    auto w = tun.Write(packet(n, 3));
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(*w, n);
    EXPECT_EQ(pipe.Receive(), packet(n, 3));
  }
}

TEST(WindowsTun, AReadAndWritesRunAtTheSameTime) {
  PipePair pipe;
  ASSERT_TRUE(pipe.Ok());
  zulTapTun::Tun tun(pipe.TakeDevice());
  auto reader = std::async(std::launch::async, [&] { return readOne(tun); });
  // The read is pending (or about to be) while the writes go through.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(tun.Write(packet(100, uint8_t(i))));
    ASSERT_EQ(pipe.Receive(), packet(100, uint8_t(i)));
  }
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout) << "nothing was sent to it yet";
  ASSERT_TRUE(pipe.Send(packet(60, 9)));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, packet(60, 9));
}

TEST(WindowsTun, CloseWakesABlockedReadAndClosesTheHandle) {
  PipePair pipe;
  ASSERT_TRUE(pipe.Ok());
  zulTapTun::Tun tun(pipe.TakeDevice());
  auto reader = std::async(std::launch::async, [&] { return readOne(tun); });
  std::this_thread::sleep_for(50ms);  // usually blocked by now; either way it must wake
  EXPECT_FALSE(pipe.DeviceClosed());
  ASSERT_TRUE(tun.Close());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "Close left the read blocked";
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(zulNet::IsBadFileDescripter(got.error())) << got.error().Message();
  EXPECT_TRUE(pipe.DeviceClosed()) << "the handle is closed when Close returns";

  auto r = readOne(tun);
  auto w = tun.Write(packet(20, 1));
  ASSERT_FALSE(r);
  ASSERT_FALSE(w);
  EXPECT_EQ(r.error().Message(), "read tap: bad file descriptor");
  EXPECT_EQ(w.error().Message(), "write tap: bad file descriptor");
  EXPECT_TRUE(tun.Close()) << "a second Close is a no-op";
}

TEST(WindowsTun, ACloseRacingTheStartOfAReadStillWakesIt) {
  // Close lands anywhere between the read's entry and its wait, depending on
  // scheduling; wherever it lands, the read returns.
  for (int i = 0; i < 40; ++i) {
    PipePair pipe;
    ASSERT_TRUE(pipe.Ok());
    zulTapTun::Tun tun(pipe.TakeDevice());
    auto reader = std::async(std::launch::async, [&] { return readOne(tun); });
    if (i % 2) std::this_thread::yield();
    ASSERT_TRUE(tun.Close());
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "round " << i;
    auto got = reader.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(zulNet::IsBadFileDescripter(got.error())) << got.error().Message();
    EXPECT_TRUE(pipe.DeviceClosed());
  }
}

TEST(WindowsTun, CallsLeaveNoHandleBehind) {
  PipePair pipe;
  ASSERT_TRUE(pipe.Ok());
  zulTapTun::Tun tun(pipe.TakeDevice());
  auto roundTrip = [&] {
    ASSERT_TRUE(tun.Write(packet(64, 1)));
    ASSERT_FALSE(pipe.Receive().empty());
    ASSERT_TRUE(pipe.Send(packet(64, 2)));
    ASSERT_TRUE(readOne(tun));
  };
  roundTrip();  // whatever the first calls set up once
  uintptr_t before = nextHandle();
  for (int i = 0; i < 200; ++i) roundTrip();
  // A failing call closes its event too.
  Bytes tooSmall(10);
  ASSERT_TRUE(pipe.Send(packet(64, 3)));
  EXPECT_FALSE(tun.Read(tooSmall)) << "a message longer than the buffer";
  EXPECT_EQ(nextHandle(), before) << "an event per call, closed on every path";
}

TEST(WindowsTun, CloseWaitsForTheDhcpRenewalItOwns) {
  PipePair pipe;
  ASSERT_TRUE(pipe.Ok());
  std::atomic<bool> renewed{false};
  std::jthread renewal([&] {
    std::this_thread::sleep_for(200ms);
    renewed = true;
  });
  {
    zulTapTun::Tun tun(pipe.TakeDevice(), std::move(renewal));
    ASSERT_TRUE(tun.Close());
    EXPECT_TRUE(renewed) << "Close returned while the renewal ran";
  }
  std::atomic<bool> again{false};
  {
    zulTapTun::Tun dropped(zulSys::UniqueWinHandle(), std::jthread([&] {
                             std::this_thread::sleep_for(100ms);
                             again = true;
                           }));
  }
  EXPECT_TRUE(again) << "dropping the device waits for it too";
}

}  // namespace

namespace {

// The system's own device calls, on a pipe standing in for the device file.
TEST(WindowsTapSystem, OpensTheDeviceFileForOverlappedIoAndReportsAFailingControlCall) {
  PipePair pipe(false);
  zulTapTun::TapSystem& sys = zulTapTun::SystemTapSystem();
  auto fd = sys.CreateDeviceFile(zulSys::Narrow(pipe.Name()));
  ASSERT_TRUE(fd) << fd.error().Message();

  // A pipe knows no TAP control code: the call fails instead of waiting.
  Bytes version(12);
  auto st = sys.DeviceIoControl(fd->get(), zulTapTun::kTapIoctlGetVersion, version);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("deviceiocontrol: ", 0), 0u) << st.error().Message();

  // The handle serves a Tun: it was opened for overlapped I/O.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(fd->get(), &mode, nullptr, nullptr);
  zulTapTun::Tun tun(std::move(*fd));
  ASSERT_TRUE(tun.Write(packet(40, 5)));
  EXPECT_EQ(pipe.Receive(), packet(40, 5));

  auto missing = sys.CreateDeviceFile("\\\\.\\Global\\{00000000-0000-0000-0000-000000000000}.tap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind(
                "createfile \\\\.\\Global\\{00000000-0000-0000-0000-000000000000}.tap: ", 0),
            0u)
      << missing.error().Message();
}

}  // namespace
