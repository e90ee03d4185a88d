/* The smallest userspace tunnel with the envelope of ours: one thread moves
 * device packets to the peer, one moves datagrams to the device. Each datagram
 * is IV(16) | AES-256-CTR(13-byte data header | IP packet | check value 4), as
 * the tunnel's data packets travel. A yardstick for the tunnel benchmark, not a
 * product: no authentication, no replay window, no keep-alive.
 *
 *   tunfwd <device> <local udp ip:port> <peer udp ip:port> <key text>
 *
 * The device must exist as a TUN device without packet information; the
 * benchmark script creates and addresses it. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kIv = 16, kHead = 13, kMagic = 4, kMax = 65536 };
static const uint8_t kMagicBytes[kMagic] = {0x6b, 0x77, 0x76, 0x33};

static uint8_t key[32];
static int tun = -1, sock = -1;

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void parse(const char* text, struct sockaddr_in* a) {
  char host[64];
  const char* colon = strrchr(text, ':');
  if (!colon || (size_t)(colon - text) >= sizeof host) die("address");
  memcpy(host, text, colon - text);
  host[colon - text] = 0;
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)atoi(colon + 1));
  if (inet_pton(AF_INET, host, &a->sin_addr) != 1) die("address");
}

/* Random IVs drawn from the kernel 4 KiB at a time. */
struct ivs {
  uint8_t block[4096];
  size_t used;
};
static void nextIv(struct ivs* r, uint8_t* iv) {
  if (r->used + kIv > sizeof r->block) r->used = sizeof r->block;
  if (r->used == sizeof r->block) {
    if (getrandom(r->block, sizeof r->block, 0) != (ssize_t)sizeof r->block) die("getrandom");
    r->used = 0;
  }
  memcpy(iv, r->block + r->used, kIv);
  r->used += kIv;
}

static void ctr(EVP_CIPHER_CTX* c, const uint8_t* iv, uint8_t* buf, int n) {
  int out = 0;
  if (!EVP_EncryptInit_ex(c, NULL, NULL, key, iv) || !EVP_EncryptUpdate(c, buf, &out, buf, n))
    die("cipher");
}

static void* deviceToPeer(void* arg) {
  (void)arg;
  static uint8_t frame[kIv + kHead + kMax + kMagic];
  struct ivs r = {.used = 4096};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), NULL, NULL, NULL);
  uint32_t seq = 0;
  for (;;) {
    ssize_t n = read(tun, frame + kIv + kHead, kMax);
    if (n <= 0) continue;
    uint8_t* head = frame + kIv;
    head[0] = 1; /* data */
    memset(head + 1, 0, 8);
    ++seq;
    memcpy(head + 9, &seq, 4);
    memcpy(head + kHead + n, kMagicBytes, kMagic);
    nextIv(&r, frame);
    ctr(c, frame, head, (int)(kHead + n + kMagic));
    send(sock, frame, kIv + kHead + n + kMagic, 0);
  }
  return NULL;
}

static void* peerToDevice(void* arg) {
  (void)arg;
  static uint8_t frame[kIv + kHead + kMax + kMagic];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), NULL, NULL, NULL);
  for (;;) {
    ssize_t n = recv(sock, frame, sizeof frame, 0);
    if (n < kIv + kHead + kMagic) continue;
    uint8_t* body = frame + kIv;
    int len = (int)(n - kIv);
    ctr(c, frame, body, len);
    if (memcmp(body + len - kMagic, kMagicBytes, kMagic) != 0) continue;
    if (write(tun, body + kHead, len - kHead - kMagic) < 0) continue;
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: tunfwd <device> <local ip:port> <peer ip:port> <key text>\n");
    return 2;
  }
  uint8_t digest[SHA512_DIGEST_LENGTH];
  SHA512((const uint8_t*)argv[4], strlen(argv[4]), digest);
  memcpy(key, digest, sizeof key);

  if ((tun = open("/dev/net/tun", O_RDWR)) < 0) die("/dev/net/tun");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (ioctl(tun, TUNSETIFF, &ifr) < 0) die("TUNSETIFF");

  struct sockaddr_in local, peer;
  parse(argv[2], &local);
  parse(argv[3], &peer);
  if ((sock = socket(AF_INET, SOCK_DGRAM, 0)) < 0) die("socket");
  int size = 4 << 20;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (bind(sock, (struct sockaddr*)&local, sizeof local) < 0) die("bind");
  if (connect(sock, (struct sockaddr*)&peer, sizeof peer) < 0) die("connect");

  pthread_t a, b;
  pthread_create(&a, NULL, deviceToPeer, NULL);
  pthread_create(&b, NULL, peerToDevice, NULL);
  pthread_join(a, NULL);
  return 0;
}
