#include "raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace gdbtest {

RawClient::RawClient(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd_ < 0 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    close();
    return;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::sendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n =
        send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "send failed";
    done += static_cast<std::size_t>(n);
  }
}

int RawClient::readByte() {
  unsigned char c = 0;
  for (;;) {
    if (fd_ < 0) return -1;
    ssize_t n = recv(fd_, &c, 1, 0);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

std::string RawClient::frame(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum += static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
  return "$" + body + tail;
}

std::string RawClient::readPacket() {
  int c = readByte();
  while (c == '+' || c == '-') c = readByte();
  EXPECT_EQ(c, '$') << "expected the start of a packet";
  if (c != '$') return "<no packet>";
  std::string raw;
  unsigned sum = 0;
  for (c = readByte(); c >= 0 && c != '#'; c = readByte()) {
    raw += static_cast<char>(c);
    sum += static_cast<unsigned>(c);
  }
  std::string given;
  given += static_cast<char>(readByte());
  given += static_cast<char>(readByte());
  char expected[3];
  std::snprintf(expected, sizeof expected, "%02x", sum & 0xff);
  EXPECT_EQ(given, expected) << "checksum of " << raw;
  if (ackMode_) sendRaw("+");
  std::string body;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '}' && i + 1 < raw.size()) {
      body += static_cast<char>(raw[++i] ^ 0x20);
    } else {
      body += raw[i];
    }
  }
  return body;
}

std::string RawClient::exchange(const std::string& body) {
  sendRaw(frame(body));
  if (ackMode_) {
    int c = readByte();
    EXPECT_EQ(c, '+') << "no acknowledgement of " << body;
  }
  return readPacket();
}

std::string hexBytes(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

}  // namespace gdbtest
