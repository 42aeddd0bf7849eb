// A debugger's side of the remote serial protocol over a plain socket, for
// driving the server byte by byte.
#ifndef VELTOR_TESTS_GDB_RAW_CLIENT_H
#define VELTOR_TESTS_GDB_RAW_CLIENT_H

#include <cstdint>
#include <string>

namespace gdbtest {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void sendRaw(const std::string& bytes);
  // The next byte from the server; -1 when it closed the connection.
  int readByte();
  // "$body#xx" with the right checksum.
  static std::string frame(const std::string& body);
  // Reads one packet (skipping acks and refusals before it), checks its
  // checksum, acknowledges it in ack mode and returns its body, escapes
  // resolved.
  std::string readPacket();
  // Sends a packet, expects its acknowledgement in ack mode, returns the
  // reply's body.
  std::string exchange(const std::string& body);
  void setAckMode(bool on) { ackMode_ = on; }
  void close();

 private:
  int fd_ = -1;
  bool ackMode_ = true;
};

std::string hexBytes(const std::string& bytes);

}  // namespace gdbtest

#endif  // VELTOR_TESTS_GDB_RAW_CLIENT_H
