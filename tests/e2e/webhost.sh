#!/usr/bin/env bash
# One HTTP exchange of a web host of the end-to-end test (socat runs it per
# connection, SOCAT_PEERADDR set to the sender's address):
#   GET /peer        the body is the address the request came from, so the test
#                    sees which way it went (directly, or masqueraded by one of
#                    the VPN servers' namespaces)
#   GET /bytes/N     N bytes (a download whose size the account must pay for)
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
  *)
    printf 'HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n'
    ;;
esac
