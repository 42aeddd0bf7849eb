// The GDB server driven byte by byte by a raw client, against a fake board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_board.h"
#include "raw_client.h"

namespace gdbtest {
namespace {

using Observed = std::vector<std::pair<std::uint32_t, bool>>;

// Waits for something another thread does after the server answered.
template <typename Predicate>
void waitUntil(Predicate done) {
  while (!done()) std::this_thread::yield();
}

struct Exchange {
  const char* request;
  const char* reply;
};

TEST(GdbServer, AnswersQueriesAndRefusesMalformedPackets) {
  const Exchange cases[] = {
      {"?", "S05"},
      {"qAttached", "1"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"Hg1", "OK"},
      {"Hg2", "E01"},
      {"T1", "OK"},
      {"T2", "E01"},
      {"vCont?", "vCont;c;C;s;S"},
      // Unknown packets: the empty reply.
      {"vMustReplyEmpty", ""},
      {"qTStatus", ""},
      {"!", ""},
      {"Z5,20000000,4", ""},
      // Malformed or out of range.
      {"p17", "E01"},
      {"pzz", "E01"},
      {"P0=1234", "E01"},
      {"m20000000", "E01"},
      {"m20000000,", "E01"},
      {"m100000000,1", "E01"},
      {"mffffffff,2", "E01"},
      {"m300000000,4", "E01"},
      {"M20000000,2:00", "E01"},
      {"M20000000,1:0g", "E01"},
      {"X20000000,0:", "OK"},
      {"X20000000,2:a", "E01"},
      {"Z0,100", "E01"},
      {"Z0,100,2,", "OK"},
      {"z0,100,2", "OK"},
      {"vCont;t", "E01"},
      {"vCont;c:2", "E01"},
      {"vCont;x", "E01"},
      {"c12x", "E01"},
      {"qXfer:features:read:other.xml:0,10", "E00"},
      {"qXfer:features:read:target.xml:ffff,10", "E01"},
      {"", ""},
  };
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  for (const Exchange& c : cases) {
    EXPECT_EQ(gdb.exchange(c.request), c.reply) << c.request;
  }
  std::string supported = gdb.exchange("qSupported:multiprocess+;swbreak+");
  EXPECT_NE(supported.find("PacketSize=1000"), std::string::npos) << supported;
  EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(supported.find("QStartNoAckMode+"), std::string::npos);
}

TEST(GdbServer, ReadsAndWritesRegistersLeastSignificantByteFirst) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  std::string all = gdb.exchange("g");
  ASSERT_EQ(all.size(), 23u * 8u);
  EXPECT_EQ(all.substr(0, 8), "78563412");                    // r0
  EXPECT_EQ(all.substr(std::size_t{15} * 8, 8), "00010000");  // pc 0x100
  EXPECT_EQ(all.substr(std::size_t{16} * 8, 8), "00000001");  // xpsr
  EXPECT_EQ(all.substr(std::size_t{17} * 8, 8), "00010020");  // msp
  EXPECT_EQ(gdb.exchange("p11"),
            all.substr(std::size_t{17} * 8, 8));  // msp by p
  EXPECT_EQ(gdb.exchange("P16=efbeadde"), "OK");  // control
  EXPECT_EQ(gdb.exchange("p16"), "efbeadde");

  // G writes as many registers as it carries, in order.
  std::string values;
  for (int i = 0; i < 23; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%02x00a0%02x", i, 0x50 + i);
    values += word;
  }
  EXPECT_EQ(gdb.exchange("G" + values), "OK");
  EXPECT_EQ(gdb.exchange("g"), values);
  EXPECT_EQ(gdb.exchange("G" + values.substr(0, 16)), "OK");
  EXPECT_EQ(gdb.exchange("G" + values.substr(0, 12)), "E01");
  EXPECT_EQ(gdb.exchange("G" + values + "00000000"), "E01");
  EXPECT_EQ(gdb.exchange("g"), values);
}

TEST(GdbServer, ReadsAndWritesMemory) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  EXPECT_EQ(gdb.exchange("m20000000,4"), "00010203");
  EXPECT_EQ(gdb.exchange("m200000fc,4"), "fcfdfeff");
  EXPECT_EQ(gdb.exchange("m200000fd,4"), "E01");  // runs past the RAM
  EXPECT_EQ(gdb.exchange("m10000000,4"), "E01");  // not mapped
  EXPECT_EQ(gdb.exchange("M20000010,4:deadBEEF"), "OK");
  EXPECT_EQ(gdb.exchange("m2000000f,6"), "0fdeadbeef14");
  EXPECT_EQ(gdb.exchange("M10000000,1:00"), "E01");

  // Binary writes: every byte the framing reserves arrives escaped.
  const std::string data("\x7d\x23\x24\x2a\x03\x00\xff\x5d", 8);
  std::string escaped;
  for (char c : data) {
    if (c == '}' || c == '#' || c == '$' || c == '*') {
      escaped += '}';
      escaped += static_cast<char>(c ^ 0x20);
    } else {
      escaped += c;
    }
  }
  EXPECT_EQ(gdb.exchange("X20000020,8:" + escaped), "OK");
  EXPECT_EQ(gdb.exchange("m20000020,8"), hexBytes(data));

  // A read larger than a packet holds is answered in part.
  std::string big = gdb.exchange("m0,1000");
  EXPECT_EQ(big.size(), 4096u);
  EXPECT_EQ(big.find_first_not_of('0'), std::string::npos);
}

TEST(GdbServer, FramesPacketsWithChecksumsAndAcks) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  // A wrong checksum is refused and not answered; the resent packet is.
  gdb.sendRaw("$qC#00");
  EXPECT_EQ(gdb.readByte(), '-');
  // Noise between packets, and a packet cut short by a new start.
  gdb.sendRaw("xyz+$qAtt$qC#b4");
  EXPECT_EQ(gdb.readByte(), '+');
  EXPECT_EQ(gdb.readPacket(), "QC1");
  // Checksum digits in either case.
  gdb.sendRaw("$qC#B4");
  EXPECT_EQ(gdb.readByte(), '+');
  EXPECT_EQ(gdb.readPacket(), "QC1");
  gdb.sendRaw(RawClient::frame("qfThreadInfo"));
  EXPECT_EQ(gdb.readByte(), '+');
  EXPECT_EQ(gdb.readPacket(), "m1");

  // A reply the debugger refuses is sent again, the same.
  gdb.setAckMode(false);
  gdb.sendRaw(RawClient::frame("qC"));
  EXPECT_EQ(gdb.readByte(), '+');
  std::string first;
  for (int c = gdb.readByte(); c != '#'; c = gdb.readByte()) first += char(c);
  first += '#';
  first += static_cast<char>(gdb.readByte());
  first += static_cast<char>(gdb.readByte());
  EXPECT_EQ(first, RawClient::frame("QC1"));
  gdb.sendRaw("-");
  EXPECT_EQ(gdb.readPacket(), "QC1");
  gdb.sendRaw("+");
  gdb.setAckMode(true);
  EXPECT_EQ(gdb.exchange("?"), "S05");
}

TEST(GdbServer, RefusesAPacketLargerThanItsSizeAndGoesOn) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  // The largest packet is taken (an unknown one: the empty reply)...
  EXPECT_EQ(gdb.exchange("q" + std::string(4095, 'a')), "");
  // ...one byte more is refused with an error, however long it runs.
  EXPECT_EQ(gdb.exchange("q" + std::string(4096, 'a')), "E03");
  EXPECT_EQ(gdb.exchange("M20000000,4:" + std::string(200000, '0')), "E03");
  EXPECT_EQ(gdb.exchange("m20000000,2"), "0001");
}

TEST(GdbServer, GarbageNeverCompletesAPacketAndTheNextOneIsServed) {
  // Bytes of every kind, with packet starts, escapes, Ctrl-C and checksum
  // marks followed by digits that are not hexadecimal, so that no packet
  // completes; long runs overflow the packet buffer.
  std::mt19937 random(1768);
  std::string garbage;
  const char marks[] = {'$', '}', '\x03', '+', '-', '*'};
  while (garbage.size() < 200000) {
    unsigned pick = random() % 64;
    if (pick < 6) {
      garbage += marks[pick];
    } else if (pick == 6) {
      garbage += "#x";
    } else if (pick == 7) {
      garbage += std::string(random() % 6000, 'g');
    } else {
      char c = static_cast<char>(random() % 256);
      garbage += c == '#' ? 'h' : c;
    }
  }
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  // Without acknowledgements, so that the refusals in the garbage do not
  // make the server send its replies again.
  EXPECT_EQ(gdb.exchange("QStartNoAckMode"), "OK");
  gdb.setAckMode(false);
  gdb.sendRaw(garbage);
  // Two refusals end any checksum in progress; then a packet of its own.
  gdb.sendRaw("--" + RawClient::frame("?"));
  // Each damaged or oversized packet is answered with an error.
  std::string reply = gdb.readPacket();
  while (reply == "E02" || reply == "E03") reply = gdb.readPacket();
  EXPECT_EQ(reply, "S05");
  EXPECT_EQ(gdb.exchange("m20000003,1"), "03");
}

TEST(GdbServer, ADebuggerThatRefusesEveryReplyIsDropped) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  gdb.setAckMode(false);
  gdb.sendRaw(RawClient::frame("qC"));
  int sent = 0;
  // Each turn starts on the acknowledgement or on the reply's first byte.
  while (gdb.readByte() != -1) {
    // Refuse each reply as soon as its checksum is in.
    for (int c = gdb.readByte(); c != '#' && c != -1; c = gdb.readByte()) {
    }
    gdb.readByte();
    gdb.readByte();
    ++sent;
    gdb.sendRaw("-");
  }
  EXPECT_EQ(sent, 5);
  // The run goes on: the next debugger is served.
  RawClient next(cpu.port());
  EXPECT_EQ(next.exchange("?"), "S02");
}

TEST(GdbServer, NoAckModeDropsAcknowledgements) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  EXPECT_EQ(gdb.exchange("QStartNoAckMode"), "OK");
  gdb.setAckMode(false);
  gdb.sendRaw(RawClient::frame("?"));
  EXPECT_EQ(gdb.readByte(), '$');  // no '+' before the reply
  EXPECT_EQ(gdb.readByte(), 'S');
  for (int c = gdb.readByte(); c != '#'; c = gdb.readByte()) {
  }
  gdb.readByte();
  gdb.readByte();
  // A damaged packet is answered with an error, not a '-'.
  gdb.sendRaw("$qC#00");
  EXPECT_EQ(gdb.readPacket(), "E02");
  EXPECT_EQ(gdb.exchange("m20000001,1"), "01");
}

TEST(GdbServer, CtrlCStopsARunningCpu) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  gdb.sendRaw(RawClient::frame("c"));
  EXPECT_EQ(gdb.readByte(), '+');
  gdb.sendRaw("\x03");
  EXPECT_EQ(gdb.readPacket(), "S02");
  EXPECT_EQ(gdb.exchange("?"), "S02");
  // Ctrl-C while halted changes nothing.
  gdb.sendRaw("\x03");
  EXPECT_EQ(gdb.exchange("qC"), "QC1");
  // vCont;c runs just as c does.
  gdb.sendRaw(RawClient::frame("vCont;c"));
  EXPECT_EQ(gdb.readByte(), '+');
  gdb.sendRaw("\x03");
  EXPECT_EQ(gdb.readPacket(), "S02");
}

TEST(GdbServer, StopsAtBreakpointsOfBothKinds) {
  for (const char* kind : {"0", "1"}) {
    SCOPED_TRACE(kind);
    FakeCpu cpu;
    RawClient gdb(cpu.port());
    EXPECT_EQ(gdb.exchange(std::string("Z") + kind + ",140,2"), "OK");
    EXPECT_EQ(gdb.exchange(std::string("Z") + kind + ",1c0,2"), "OK");
    EXPECT_EQ(gdb.exchange("c"), "S05");
    EXPECT_EQ(gdb.exchange("p f"), "E01");
    EXPECT_EQ(gdb.exchange("pf"), "40010000");
    EXPECT_EQ(gdb.exchange(std::string("z") + kind + ",140,2"), "OK");
    EXPECT_EQ(gdb.exchange("c"), "S05");
    EXPECT_EQ(gdb.exchange("pf"), "c0010000");
    // Round the loop: the one at 0x140 is gone, so 0x1c0 again.
    EXPECT_EQ(gdb.exchange("c"), "S05");
    EXPECT_EQ(gdb.exchange("pf"), "c0010000");
    EXPECT_EQ(cpu.observed(),
              (Observed{{0x140, true}, {0x1c0, true}, {0x140, false}}));
  }
}

TEST(GdbServer, BreakpointTableIsBoundedAndUnique) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  EXPECT_EQ(gdb.exchange("Z0,100,2"), "OK");
  EXPECT_EQ(gdb.exchange("Z1,100,2"), "OK");  // the same address once
  for (std::size_t i = 1; i < sim::gdb::Server::kMaxBreakpoints; ++i) {
    char packet[32];
    std::snprintf(packet, sizeof packet, "Z0,%zx,2", 0x1000 + 2 * i);
    ASSERT_EQ(gdb.exchange(packet), "OK") << packet;
  }
  EXPECT_EQ(gdb.exchange("Z0,3000,2"), "E01");
  EXPECT_EQ(gdb.exchange("z0,100,2"), "OK");
  EXPECT_EQ(gdb.exchange("Z0,3000,2"), "OK");
  EXPECT_EQ(cpu.observed().size(), sim::gdb::Server::kMaxBreakpoints + 2);
}

TEST(GdbServer, StepsOneInstruction) {
  const Exchange cases[] = {
      {"s", "02010000"},           {"vCont;s:1", "04010000"},
      {"vCont;s:1;c", "06010000"}, {"vCont;c:2;s", "08010000"},
      {"S05", "0a010000"},         {"s180", "82010000"},
      {"S05;190", "92010000"},
  };
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  for (const Exchange& c : cases) {
    EXPECT_EQ(gdb.exchange(c.request), "S05") << c.request;
    EXPECT_EQ(gdb.exchange("pf"), c.reply) << c.request;
  }
}

TEST(GdbServer, DescribesAnMProfileCore) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  std::string xml;
  for (;;) {
    char packet[64];
    std::snprintf(packet, sizeof packet,
                  "qXfer:features:read:target.xml:%zx,40", xml.size());
    std::string chunk = gdb.exchange(packet);
    ASSERT_FALSE(chunk.empty());
    ASSERT_TRUE(chunk[0] == 'm' || chunk[0] == 'l') << chunk;
    ASSERT_LE(chunk.size(), 0x41u);
    xml += chunk.substr(1);
    if (chunk[0] == 'l') break;
  }
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"),
            std::string::npos);
  EXPECT_NE(xml.find("<architecture>arm</architecture>"), std::string::npos);
  std::vector<std::string> names;
  std::regex reg("<reg name=\"([a-z0-9]+)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), reg);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  const std::vector<std::string> expected = {
      "r0",   "r1",  "r2",  "r3",      "r4",      "r5",        "r6",     "r7",
      "r8",   "r9",  "r10", "r11",     "r12",     "sp",        "lr",     "pc",
      "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};
  EXPECT_EQ(names, expected);
  // Reading at the end gives an empty last piece.
  char end[64];
  std::snprintf(end, sizeof end, "qXfer:features:read:target.xml:%zx,40",
                xml.size());
  EXPECT_EQ(gdb.exchange(end), "l");
}

TEST(GdbServer, DetachLetsTheRunGoOnAndAnotherDebuggerAttach) {
  FakeCpu cpu;
  {
    RawClient gdb(cpu.port());
    EXPECT_EQ(gdb.exchange("Z0,1f0,2"), "OK");
    EXPECT_EQ(gdb.exchange("D"), "OK");
    EXPECT_EQ(gdb.readByte(), -1);  // the server closed the connection
  }
  // The next debugger halts the running CPU; the first one's breakpoint is
  // gone with it.
  RawClient next(cpu.port());
  EXPECT_EQ(next.exchange("?"), "S02");
  EXPECT_EQ(cpu.detaches(), 1);
  EXPECT_EQ(cpu.observed(), (Observed{{0x1f0, true}, {0x1f0, false}}));
  EXPECT_EQ(next.exchange("m20000002,1"), "02");
}

TEST(GdbServer, ADebuggerThatDisconnectsIsTakenAsDetached) {
  FakeCpu cpu;
  {
    RawClient gdb(cpu.port());
    EXPECT_EQ(gdb.exchange("Z1,150,2"), "OK");
  }
  RawClient next(cpu.port());
  EXPECT_EQ(next.exchange("?"), "S02");
  EXPECT_EQ(cpu.detaches(), 1);
  EXPECT_EQ(cpu.observed(), (Observed{{0x150, true}, {0x150, false}}));

  // Leaving while the CPU runs: it runs on.
  next.sendRaw(RawClient::frame("c"));
  EXPECT_EQ(next.readByte(), '+');
  next.close();
  RawClient third(cpu.port());
  EXPECT_EQ(third.exchange("?"), "S02");
}

TEST(GdbServer, ServesOneDebuggerAtATime) {
  FakeCpu cpu;
  RawClient first(cpu.port());
  EXPECT_EQ(first.exchange("qC"), "QC1");
  RawClient second(cpu.port());
  EXPECT_EQ(second.readByte(), -1);  // closed at once
  EXPECT_EQ(first.exchange("qC"), "QC1");
}

TEST(GdbServer, KillEndsTheRun) {
  for (const char* packet : {"k", "vKill;1"}) {
    SCOPED_TRACE(packet);
    FakeCpu cpu;
    RawClient gdb(cpu.port());
    gdb.sendRaw(RawClient::frame(packet));
    EXPECT_EQ(gdb.readByte(), '+');
    if (packet[0] == 'v') {
      EXPECT_EQ(gdb.readPacket(), "OK");
    }
    EXPECT_EQ(gdb.readByte(), -1);
    waitUntil([&] { return cpu.killed(); });
    EXPECT_EQ(cpu.detaches(), 0);
  }
}

TEST(GdbServer, CancelEndsTheWaitForADebugger) {
  sim::gdb::Server server;
  std::string error;
  ASSERT_TRUE(server.listen(0, &error)) << error;
  EXPECT_NE(server.port(), 0);
  bool asked = false;
  server.setCancel([&] {
    asked = true;
    return true;
  });
  EXPECT_FALSE(server.waitForDebugger());
  EXPECT_TRUE(asked);
  // A port in use is an error with a message.
  sim::gdb::Server other;
  EXPECT_FALSE(other.listen(server.port(), &error));
  EXPECT_NE(error.find("127.0.0.1:"), std::string::npos) << error;
}

TEST(GdbServer, WatchpointsStopAtTheAccessAndAreBoundedAsTheDwtIs) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  // Write, read and access watchpoints: four comparators, a fifth refused.
  EXPECT_EQ(gdb.exchange("Z2,20000040,4"), "OK");
  EXPECT_EQ(gdb.exchange("Z2,20000040,4"), "OK");  // the same one again
  EXPECT_EQ(gdb.exchange("Z3,20000080,4"), "OK");
  EXPECT_EQ(gdb.exchange("Z4,20000084,2"), "OK");
  EXPECT_EQ(gdb.exchange("Z2,20000090,1"), "OK");
  EXPECT_EQ(gdb.exchange("Z2,20000094,4"), "E01");
  EXPECT_EQ(gdb.exchange("Z4,20000094,0"), "E01");  // no length
  // The CPU stores to 0x20000040 at every instruction: the write
  // watchpoint stops it, with the address that set it off.
  EXPECT_EQ(gdb.exchange("c"), "T05watch:20000040;thread:1;");
  EXPECT_EQ(gdb.exchange("?"), "T05watch:20000040;thread:1;");
  EXPECT_EQ(gdb.exchange("m20000040,2"), gdb.exchange("pf").substr(0, 4));
  EXPECT_EQ(gdb.exchange("z2,20000040,4"), "OK");
  // The read and access watchpoints see no access; Ctrl-C stops the CPU.
  gdb.sendRaw(RawClient::frame("c"));
  EXPECT_EQ(gdb.readByte(), '+');
  gdb.sendRaw("\x03");
  EXPECT_EQ(gdb.readPacket(), "S02");
  // Freed comparators take new watchpoints.
  EXPECT_EQ(gdb.exchange("Z2,20000094,4"), "OK");
}

TEST(GdbServer, TellsTheMemoryMapAndWritesFlashInBlocks) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  std::string supported = gdb.exchange("qSupported:xmlRegisters=arm");
  EXPECT_NE(supported.find("qXfer:memory-map:read+"), std::string::npos);
  std::string xml;
  for (;;) {
    char packet[64];
    std::snprintf(packet, sizeof packet, "qXfer:memory-map:read::%zx,30",
                  xml.size());
    std::string chunk = gdb.exchange(packet);
    ASSERT_FALSE(chunk.empty());
    ASSERT_TRUE(chunk[0] == 'm' || chunk[0] == 'l') << chunk;
    xml += chunk.substr(1);
    if (chunk[0] == 'l') break;
  }
  EXPECT_NE(xml.find("<memory type=\"flash\" start=\"0x0\" length=\"0x1000\">"
                     "<property name=\"blocksize\">0x400</property></memory>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<memory type=\"ram\" start=\"0x20000000\" "
                     "length=\"0x100\"/>"),
            std::string::npos)
      << xml;
  // Erase and write as gdb's load does; nothing outside the flash.
  EXPECT_EQ(gdb.exchange("vFlashErase:400,400"), "OK");
  EXPECT_EQ(gdb.exchange("m400,4"), "ffffffff");
  EXPECT_EQ(gdb.exchange("m800,4"), "00000000");
  // Binary data, escaped: 0x23 and 0x01 at 0x402.
  EXPECT_EQ(gdb.exchange(std::string("vFlashWrite:402:") + "\x7d\x03\x01"),
            "OK");
  EXPECT_EQ(gdb.exchange("vFlashDone"), "OK");
  EXPECT_EQ(gdb.exchange("m400,4"), "ffff2301");
  EXPECT_EQ(gdb.exchange("vFlashErase:c00,800"), "E01");
  EXPECT_EQ(gdb.exchange("vFlashErase:20000000,10"), "E01");
  EXPECT_EQ(gdb.exchange("vFlashWrite:20000000:a"), "E01");
  EXPECT_EQ(gdb.exchange("vFlashWrite:ffe:abc"), "E01");
}

TEST(GdbServer, PassesMonitorCommandsToTheTarget) {
  FakeCpu cpu;
  RawClient gdb(cpu.port());
  gdb.sendRaw(RawClient::frame("qRcmd," + hexBytes("steps")));
  EXPECT_EQ(gdb.readByte(), '+');
  EXPECT_EQ(gdb.readPacket(), "O" + hexBytes("steps 0\n"));
  EXPECT_EQ(gdb.readPacket(), "OK");
  EXPECT_EQ(gdb.exchange("s"), "S05");
  gdb.sendRaw(RawClient::frame("qRcmd," + hexBytes("steps")));
  EXPECT_EQ(gdb.readByte(), '+');
  EXPECT_EQ(gdb.readPacket(), "O" + hexBytes("steps 1\n"));
  EXPECT_EQ(gdb.readPacket(), "OK");
  // An unknown command: said so, and an error.
  gdb.sendRaw(RawClient::frame("qRcmd," + hexBytes("fly")));
  EXPECT_EQ(gdb.readByte(), '+');
  EXPECT_EQ(gdb.readPacket(), "O" + hexBytes("unknown monitor command: fly\n"));
  EXPECT_EQ(gdb.readPacket(), "E01");
  EXPECT_EQ(gdb.exchange("qRcmd,7"), "E01");
  EXPECT_EQ(gdb.exchange("qRcmd,zz"), "E01");
}

TEST(GdbServer, TheEndOfTheRunIsTheProgramsExit) {
  FakeCpu cpu(1000);
  RawClient gdb(cpu.port());
  EXPECT_EQ(gdb.exchange("c"), "W00");
  EXPECT_EQ(gdb.readByte(), -1);
}

TEST(GdbServer, BytesThatAreNotPacketsAreTakenABudgetAtATime) {
  sim::gdb::Server server;
  std::string error;
  ASSERT_TRUE(server.listen(0, &error)) << error;
  RawClient gdb(server.port());
  ASSERT_TRUE(server.waitForDebugger());
  // Noise, then Ctrl-C: the noise is taken a budget per poll, so the poll
  // returns while it lasts, and the Ctrl-C is seen once it is through.
  const std::size_t noise = 16 * sim::gdb::Server::kPollBudget;
  gdb.sendRaw(std::string(noise, 'n') + "\x03");
  int polls = 1;
  while (!server.interruptRequested()) {
    ++polls;
    ASSERT_LE(polls, 64);
  }
  EXPECT_GE(polls, 16);
}

// A kernel's state in a board's RAM: three tasks, one running, one ready,
// one blocked with its context saved on its stack.
class KernelBoard : public sim::gdb::Target {
 public:
  static constexpr std::uint32_t kRam = 0x10000000;
  static constexpr std::uint32_t kReadyLists = kRam + 0x000;  // 5 x 32
  static constexpr std::uint32_t kDelayedA = kRam + 0x100;
  static constexpr std::uint32_t kDelayedB = kRam + 0x120;
  static constexpr std::uint32_t kPending = kRam + 0x140;
  static constexpr std::uint32_t kForever = kRam + 0x160;
  static constexpr std::uint32_t kCurrent = kRam + 0x180;
  static constexpr std::uint32_t kRunning = kRam + 0x184;
  static constexpr std::uint32_t kAlpha = kRam + 0x200;  // TCBs
  static constexpr std::uint32_t kBeta = kRam + 0x280;
  static constexpr std::uint32_t kGamma = kRam + 0x300;
  static constexpr std::uint32_t kGammaTop = kRam + 0x800;

  KernelBoard() : ram_(0x1000, 0) {
    for (std::uint32_t l :
         {kReadyLists + 0, kReadyLists + 32, kReadyLists + 64, kReadyLists + 96,
          kReadyLists + 128, kDelayedA, kDelayedB, kPending, kForever}) {
      emptyList(l);
    }
    task(kAlpha, "Alpha", 2, kReadyLists + 64);
    task(kBeta, "Beta", 1, kReadyLists + 32);
    task(kGamma, "Gamma", 1, kDelayedA);
    put(kCurrent, kAlpha);
    put(kRunning, 1);
    // Gamma's saved context: r4-r11, r0-r3, r12, lr, pc, xpsr.
    put(kGamma, kGammaTop);
    for (std::uint32_t i = 0; i < 16; ++i) put(kGammaTop + 4 * i, 0x100 + i);
    put(kGammaTop + 4 * 14, 0x1234);      // pc
    put(kGammaTop + 4 * 15, 0x01000200);  // xpsr, stack realigned
  }
  std::uint32_t readRegister(int n) override {
    return 0xc0de0000u + static_cast<std::uint32_t>(n);
  }
  void writeRegister(int, std::uint32_t) override {}
  bool readMemory(std::uint32_t address, std::uint8_t* out,
                  std::size_t n) override {
    if (address < kRam || address - kRam + n > ram_.size()) return false;
    std::memcpy(out, ram_.data() + (address - kRam), n);
    return true;
  }
  bool writeMemory(std::uint32_t address, const std::uint8_t* in,
                   std::size_t n) override {
    if (address < kRam || address - kRam + n > ram_.size()) return false;
    std::memcpy(ram_.data() + (address - kRam), in, n);
    return true;
  }
  bool symbol(const char* name, std::uint32_t* address,
              std::uint32_t* size) override {
    const struct {
      const char* name;
      std::uint32_t address, size;
    } symbols[] = {
        {"pxCurrentTCB", kCurrent, 4},
        {"_ZN4rtos12_GLOBAL__N_116schedulerRunningE", kRunning, 1},
        {"_ZN4rtos12_GLOBAL__N_110readyListsE", kReadyLists, 160},
        {"_ZN4rtos12_GLOBAL__N_112delayedListAE", kDelayedA, 28},
        {"_ZN4rtos12_GLOBAL__N_112delayedListBE", kDelayedB, 28},
        {"_ZN4rtos12_GLOBAL__N_116pendingReadyListE", kPending, 28},
        {"_ZN4rtos12_GLOBAL__N_118waitingForeverListE", kForever, 28},
    };
    const auto* s = std::find_if(
        std::begin(symbols), std::end(symbols),
        [&](const auto& entry) { return std::strcmp(entry.name, name) == 0; });
    if (s == std::end(symbols)) return false;
    *address = s->address;
    *size = s->size;
    return true;
  }
  std::uint32_t get(std::uint32_t address) {
    std::uint32_t v = 0;
    std::memcpy(&v, ram_.data() + (address - kRam), 4);
    return v;
  }

 private:
  void put(std::uint32_t address, std::uint32_t v) {
    std::memcpy(ram_.data() + (address - kRam), &v, 4);
  }
  void emptyList(std::uint32_t list) {
    put(list, 0);              // count
    put(list + 4, list + 8);   // index
    put(list + 12, list + 8);  // end.next
    put(list + 16, list + 8);  // end.prev
  }
  // One task alone on `list`.
  void task(std::uint32_t tcb, const char* name, std::uint32_t priority,
            std::uint32_t list) {
    const std::uint32_t item = tcb + 4;
    put(list, 1);
    put(list + 12, item);
    put(list + 16, item);
    put(item + 4, list + 8);  // next
    put(item + 8, list + 8);  // prev
    put(item + 12, tcb);      // owner
    put(item + 16, list);     // container
    put(tcb + 44, priority);
    std::memcpy(ram_.data() + (tcb + 54 - kRam), name, std::strlen(name) + 1);
  }
  std::vector<std::uint8_t> ram_;
};

TEST(GdbServer, TheKernelsTasksAreThreads) {
  KernelBoard board;
  sim::gdb::Server server;
  std::string error;
  ASSERT_TRUE(server.listen(0, &error)) << error;
  std::thread cpu([&] {
    if (server.waitForDebugger()) server.serveHalted(board, 5);
  });
  {
    RawClient gdb(server.port());
    const std::string alpha = "10000200";
    const std::string beta = "10000280";
    const std::string gamma = "10000300";
    // The running task is thread 1, what runs on the CPU; the others are
    // named by their control blocks, the most urgent first.
    EXPECT_EQ(gdb.exchange("?"), "T05thread:1;");
    EXPECT_EQ(gdb.exchange("qC"), "QC1");
    EXPECT_EQ(gdb.exchange("qfThreadInfo"), "m1," + beta + "," + gamma);
    EXPECT_EQ(gdb.exchange("qsThreadInfo"), "l");
    EXPECT_EQ(gdb.exchange("qThreadExtraInfo,1"),
              hexBytes("Alpha, running, priority 2"));
    EXPECT_EQ(gdb.exchange("qThreadExtraInfo," + gamma),
              hexBytes("Gamma, blocked, priority 1"));
    EXPECT_EQ(gdb.exchange("qThreadExtraInfo," + alpha),
              hexBytes("no longer a task"));
    EXPECT_EQ(gdb.exchange("T" + beta), "OK");
    EXPECT_EQ(gdb.exchange("T" + alpha), "E01");
    EXPECT_EQ(gdb.exchange("Hg" + alpha), "E01");
    // The running task's registers are the CPU's.
    EXPECT_EQ(gdb.exchange("Hg1"), "OK");
    EXPECT_EQ(gdb.exchange("p0"), "0000dec0");
    // A blocked task's are its saved context's: r0 in slot 8, r4 in 0,
    // sp above the frame and the word the core added to align it.
    EXPECT_EQ(gdb.exchange("Hg" + gamma), "OK");
    EXPECT_EQ(gdb.exchange("p0"), "08010000");
    EXPECT_EQ(gdb.exchange("p4"), "00010000");
    EXPECT_EQ(gdb.exchange("pc"), "0c010000");   // r12
    EXPECT_EQ(gdb.exchange("pe"), "0d010000");   // lr
    EXPECT_EQ(gdb.exchange("pf"), "34120000");   // pc
    EXPECT_EQ(gdb.exchange("pd"), "44080010");   // sp: 0x10000800 + 64 + 4
    EXPECT_EQ(gdb.exchange("p12"), "44080010");  // psp
    EXPECT_EQ(gdb.exchange("P5=efbeadde"), "OK");
    EXPECT_EQ(board.get(KernelBoard::kGammaTop + 4), 0xdeadbeefu);
    EXPECT_EQ(gdb.exchange("g").substr(std::size_t{5} * 8, 8), "efbeadde");
    // Any task's thread resumes the CPU.
    gdb.sendRaw(RawClient::frame("vCont;c:" + beta));
    EXPECT_EQ(gdb.readByte(), '+');
  }
  cpu.join();
}

}  // namespace
}  // namespace gdbtest
