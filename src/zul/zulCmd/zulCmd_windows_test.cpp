// What a started program inherits on Windows: its standard handles, nothing
// else of the client's.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "zul/zulCmd/zulCmd.h"
#include "zul/zulSys/UniqueHandle.h"

namespace {

using namespace std::chrono_literals;

class Winsock {
 public:
  Winsock() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~Winsock() {
    if (ok_) WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  WSADATA data_{};
  bool ok_ = false;
};

// A socket listening on 127.0.0.1 at `port` (0: any free port); invalid when
// it cannot be had.
zulSys::UniqueWinSocket Listen(uint16_t port) {
  zulSys::UniqueWinSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!s) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.get(), 4) != 0)
    return {};
  return s;
}

uint16_t PortOf(SOCKET s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The control server's listening socket is inheritable (Winsock makes every
// socket so): a netsh or wmic started while it listens must not get a copy,
// or the port stays taken after the client has ended, for as long as the
// child runs. Both ways of starting a child: with the client's standard
// streams and with its output collected.
TEST(ZulCmdWindows, ChildrenDoNotInheritTheClientsSockets) {
  Winsock ws;
  ASSERT_TRUE(ws.ok());
  struct Case {
    const char* name;
    bool capture;
  };
  for (const Case c : {Case{"standard streams", false}, Case{"collected output", true}}) {
    SCOPED_TRACE(c.name);
    zulSys::UniqueWinSocket listener = Listen(0);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(listener.get()), HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));
    const uint16_t port = PortOf(listener.get());
    std::error_code ec;

    // The child writes its file, then sleeps 5 s: it runs during the check.
    const std::filesystem::path started =
        std::filesystem::temp_directory_path() /
        ("zulCmd-started-" + std::to_string(GetCurrentProcessId()) + "-" + c.name);
    std::filesystem::remove(started);
    zulCmd::Cmd cmd = zulCmd::CmdSlice({PRINT_ARGS_PATH, "out=" + started.string(), "sleep=5000"});
    std::future<void> child;
    if (c.capture) {
      child = std::async(std::launch::async, [&cmd] { EXPECT_TRUE(cmd.CombinedOutput().Err); });
    } else {
      ASSERT_TRUE(cmd.StartWithoutEcho(100ms));
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::filesystem::file_size(started, ec) == 0 || ec) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the child did not start";
      std::this_thread::sleep_for(20ms);
    }
    listener.reset();
    // Ended in the client, the port is free again at once.
    zulSys::UniqueWinSocket again = Listen(port);
    EXPECT_TRUE(again) << "port " << port << " is still taken: error " << WSAGetLastError();
    if (child.valid()) child.get();
    std::filesystem::remove(started, ec);
  }
}

}  // namespace
