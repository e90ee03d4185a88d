// A minimal HTTP/1.1 client over one connection, for tests and tools that need
// to send exact bytes (any Host, Origin or Cookie header) and read the answers
// as they came, undecoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulHttp/zulHttp.h"

namespace zulHttp {

struct ClientResponse {
  int code = 0;
  Header header;
  std::string body;  // as sent (still gzip-encoded when it was)
};

// Connects to "host:port", and for each request text writes it and reads one
// answer on the same connection. Fails on a connect, write or read error; the
// answers read before it are lost.
zulErr::Result<std::vector<ClientResponse>> Exchange(std::string_view hostPort,
                                                     const std::vector<std::string>& requests);

// A GET request text with the given extra header lines ("Name: value").
std::string GetRequest(std::string_view target, std::string_view host,
                       const std::vector<std::string>& headers = {});
// A POST request text with a body and a Content-Type.
std::string PostRequest(std::string_view target, std::string_view host,
                        std::string_view contentType, std::string_view body,
                        const std::vector<std::string>& headers = {});

// The gzip member undone, as text; fails on a broken stream (the errors of
// zulCompress::GzipUnCompress).
zulErr::Result<std::string> Gunzip(std::string_view data);

}  // namespace zulHttp
