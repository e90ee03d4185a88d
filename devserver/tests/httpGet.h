// A plain HTTP/1.1 exchange with a loopback server, for the program tests.
#pragma once

#include <cstdint>
#include <string>

namespace devserverTest {

struct HttpAnswer {
  int Status = 0;  // 0: no answer (connection failed)
  std::string ContentType;
  std::string Body;
};

HttpAnswer HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& contentType = "");

// Sends `raw` bytes as they are and reads one answer's status (0: none).
int RawRequestStatus(uint16_t port, const std::string& raw);

}  // namespace devserverTest
