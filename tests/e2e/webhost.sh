#!/usr/bin/env bash
# One HTTP exchange of a web host of the end-to-end test (socat runs it per
# connection, SOCAT_PEERADDR set to the sender's address):
#   GET /peer        the body is the address the request came from, so the test
#                    sees which way it went (directly, or masqueraded by one of
#                    the VPN servers' namespaces)
#   GET /bytes/N     N bytes (a download whose size the account must pay for)
#   GET /            a small page for people: the address seen and download links
set -uo pipefail
read -r _ path _ || exit 0
# The rest of the request up to the empty line, so that closing the socket
# does not reset a request that was not read.
while IFS= read -r line; do
  line=${line%$'\r'}
  [ -z "$line" ] && break
done
case "$path" in
  /peer)
    body="${SOCAT_PEERADDR:-unknown}"
    printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s' \
      "${#body}" "$body"
    ;;
  /bytes/*)
    n=${path#/bytes/}
    if [[ ! "$n" =~ ^[0-9]{1,9}$ ]]; then
      printf 'HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n'
      exit 0
    fi
    printf 'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n' "$n"
    head -c "$n" /dev/zero
    ;;
  /)
    body="<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>test web host</title></head><body>
<h1>test web host</h1>
<p>This request came from <b id=\"peer\">${SOCAT_PEERADDR:-unknown}</b>
(100.64.1.1: through the in-China VPN server, 100.64.2.1: through the out-of-China
VPN server, 10.200.0.2: directly from the client's machine).</p>
<ul>
<li><a id=\"small\" href=\"/bytes/4000000\">download 4 MB</a></li>
<li><a id=\"large\" href=\"/bytes/50000000\">download 50 MB</a></li>
</ul></body></html>"
    printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n\r\n%s' \
      "$(printf '%s' "$body" | wc -c)" "$body"
    ;;
  *)
    printf 'HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n'
    ;;
esac
