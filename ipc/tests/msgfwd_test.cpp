// Forwarding a received message with its fields as they came: the packet a forward builds is
// byte for byte the one packing field by field builds, for every way a received message can
// hold its fields, for messages changed after they came, for hand-altered packets and for the
// header forms of other connections.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "conn_record.h"
#include "msgfwd.h"
#include "qstest.h"
#include "tests/support/packet_support.h"
#include "wire_internal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using namespace packet_support;
using qstest::QsTest;

T_IPC_MSG typed(T_INT4 type) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
  EXPECT_NE(msg, nullptr);
  TipcMsgSetDest(msg, "/fwd/dest");
  TipcMsgSetSender(msg, "/fwd/me");
  return msg;
}

T_IPC_MSG one_binary() {
  T_IPC_MSG msg = typed(T_MT_STRING_DATA);
  const unsigned char bin[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(TipcMsgAppendBinary(msg, bin, sizeof bin));
  return msg;
}

// Every field type, inline and at offsets, odd sizes between aligned ones, nested messages.
T_IPC_MSG every_type() {
  static const T_INT2 i2[] = {1, -2, 3};
  static const T_INT4 i4[] = {100000, -7, 9};
  static const T_INT8 i8[] = {1LL << 40, -3};
  static const T_REAL4 r4[] = {1.5F, -0.25F, 8.0F};
  static const T_REAL8 r8[] = {3.25, -1e10};
  static const T_REAL16 r16[] = {2.5L};
  static T_STR strs[] = {const_cast<T_STR>("one"), const_cast<T_STR>(""), const_cast<T_STR>("three, four")};
  static const unsigned char bin[] = {9, 8, 7, 6, 5};
  T_IPC_MSG msg = typed(T_MT_STRING_DATA);
  TipcMsgAppendChar(msg, 'q');
  TipcMsgAppendBinary(msg, bin, sizeof bin);
  TipcMsgAppendStr(msg, "short");
  TipcMsgAppendStr(msg, "a string longer than eight bytes");
  TipcMsgAppendStrArray(msg, strs, 3);
  TipcMsgAppendInt2(msg, -5);
  TipcMsgAppendInt2Array(msg, i2, 3);
  TipcMsgAppendInt4(msg, 123456);
  TipcMsgAppendInt4Array(msg, i4, 3);
  TipcMsgAppendInt8(msg, -(1LL << 50));
  TipcMsgAppendInt8Array(msg, i8, 2);
  TipcMsgAppendReal4Array(msg, r4, 3);
  TipcMsgAppendReal8Array(msg, r8, 2);
  TipcMsgAppendReal16Array(msg, r16, 1);
  T_IPC_MSG inner = one_binary();
  TipcMsgAppendMsg(msg, inner);
  T_IPC_MSG pair[] = {inner, inner};
  TipcMsgAppendMsgArray(msg, pair, 2);
  TipcMsgDestroy(inner);
  return msg;
}

T_IPC_MSG no_fields() { return typed(T_MT_STRING_DATA); }

// A binary field of 9 bytes at 0 and an int8 array at 16: seven bytes of padding between them.
T_IPC_MSG with_gap() {
  T_IPC_MSG msg = typed(T_MT_STRING_DATA);
  const unsigned char bin[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const T_INT8 i8[] = {5, 6};
  EXPECT_TRUE(TipcMsgAppendBinary(msg, bin, sizeof bin));
  EXPECT_TRUE(TipcMsgAppendInt8Array(msg, i8, 2));
  return msg;
}

// The peer a packet is written for: none, one of the current protocol, or an older one that
// gets header names numbered by the connection.  Each pack gets a new connection, so that names
// numbered by one pack do not shorten the next.
enum class Peer { kNone, kCurrent, kOld };

Bytes pack_for(T_IPC_MSG msg, Peer peer) {
  T_IPC_CONN conn = peer == Peer::kNone ? nullptr : qs::ipc::conn_create("peer");
  if (peer == Peer::kOld) conn->peer_protocol_version = 68;
  T_IPC_BUF buf = TipcBufCreate(0);
  EXPECT_TRUE(TipcBufMsgInsert(buf, msg, conn)) << TutErrNumGet();
  Bytes out = buf_bytes(buf);
  TipcBufDestroy(buf);
  if (conn != nullptr) qs::ipc::conn_destroy(conn);
  return out;
}

Bytes forward_for(T_IPC_MSG msg, Peer peer) {
  qs::ipc::ForwardScope scope(msg);
  return pack_for(msg, peer);
}

// Offsets in a packet of this host's byte order.
size_t descriptors_at(const Bytes &p) { return static_cast<size_t>(qs::ipc::kHeaderBytes + le32s(p, qs::ipc::kHdrExtSize)); }
size_t data_at(const Bytes &p) { return descriptors_at(p) + 16 * static_cast<size_t>(le32s(p, qs::ipc::kHdrNumFields)); }

// The key of the load-balancing mode's header record.
constexpr int8_t kLbModeKey = -119;

// The offset of the first header record with the key (the packet must have one).
size_t record_at(const Bytes &p, int8_t key) {
  const size_t end = descriptors_at(p);
  size_t at = qs::ipc::kHeaderBytes;
  while (at < end && static_cast<int8_t>(p[at + qs::ipc::kExtKey]) != key) at += 8 * static_cast<size_t>(le16s(p, at));
  EXPECT_LT(at, end);
  return at;
}

// A copy of the packet's load-balancing mode record, saying the mode.
Bytes mode_record(const Bytes &p, T_INT4 mode) {
  const auto at = static_cast<std::ptrdiff_t>(record_at(p, kLbModeKey));
  Bytes record(p.begin() + at, p.begin() + at + 8);
  std::memcpy(record.data() + qs::ipc::kExtValue, &mode, 4);
  return record;
}

// The packet with the record inserted before the header record at `at`, its sizes set.
void insert_record(Bytes &p, size_t at, const Bytes &record) {
  p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), record.begin(), record.end());
  const uint32_t size = static_cast<uint32_t>(p.size());
  const uint32_t ext = le32(p, qs::ipc::kHdrExtSize) + static_cast<uint32_t>(record.size());
  std::memcpy(p.data() + qs::ipc::kHdrSize, &size, 4);
  std::memcpy(p.data() + qs::ipc::kHdrExtSize, &ext, 4);
}

class MsgFwdTest : public QsTest {};

TEST_F(MsgFwdTest, AForwardedMessageLeavesAsPackingWouldWriteIt) {
  struct Case {
    const char *name;
    std::function<T_IPC_MSG()> build;
    // Applied to the packet before it is unpacked (a peer's packet), then to the message.
    std::function<void(Bytes &)> alter_packet;
    std::function<void(T_IPC_MSG)> alter_msg;
    bool in_place;
    bool packed;  // whether the message still holds its fields in packed form
  };
  const auto none_p = [](Bytes &) {};
  const auto none_m = [](T_IPC_MSG) {};
  const Case cases[] = {
      {"one binary field", one_binary, none_p, none_m, false, true},
      {"no fields", no_fields, none_p, none_m, false, true},
      {"every field type", every_type, none_p, none_m, false, true},
      {"every field type, unpacked in place", every_type, none_p, none_m, true, true},
      // A reader of a string array leaves its pointers in the slots: packing writes zeros.
      {"string array read", every_type, none_p,
       [](T_IPC_MSG m) {
         TipcMsgSetCurrent(m, 4);
         T_STR *s = nullptr;
         T_INT4 n = 0;
         EXPECT_TRUE(TipcMsgNextStrArray(m, &s, &n));
       },
       false, false},
      {"field appended after it came", one_binary, none_p, [](T_IPC_MSG m) { TipcMsgAppendInt4(m, 7); }, false, true},
      {"field appended by pointer", one_binary, none_p,
       [](T_IPC_MSG m) {
         static T_INT4 v[] = {1, 2, 3};
         TipcMsgAppendInt4ArrayPtr(m, v, 3, nullptr);
       },
       false, false},
      {"header changed, fields not", every_type, none_p,
       [](T_IPC_MSG m) {
         TipcMsgSetSenderServer(m, "_server_here");
         TipcMsgSetDest(m, "/another/dest");
       },
       false, true},
      // A peer's packet with junk where packing writes zeros: the forward writes zeros too.
      {"padding between fields", with_gap, none_p, none_m, false, true},
      {"junk in the padding between fields", with_gap, [](Bytes &p) { p[data_at(p) + 10] = 0x5A; }, none_m, false,
       false},
      {"junk after the last field", one_binary,
       [](Bytes &p) {
         // One more 8-byte unit of data: the packet grows, packing writes it without.
         p.insert(p.end(), 8, 0x11);
         const uint32_t size = static_cast<uint32_t>(p.size());
         std::memcpy(p.data(), &size, 4);
       },
       none_m, false, false},
      {"junk in a descriptor's unused bytes", one_binary,
       [](Bytes &p) { p[descriptors_at(p) + 13] = 0x77; }, none_m, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    T_IPC_MSG original = c.build();
    Bytes packet = pack(original);
    TipcMsgDestroy(original);
    c.alter_packet(packet);
    T_IPC_BUF keep = nullptr;
    T_IPC_MSG got = unpack(packet, c.in_place ? T_TRUE : T_FALSE, &keep);
    ASSERT_NE(got, nullptr) << TutErrNumGet();
    if (!c.in_place) c.alter_msg(got);
    EXPECT_EQ(qs::ipc::fields_packed(got), c.packed);
    for (Peer peer : {Peer::kNone, Peer::kCurrent, Peer::kOld}) {
      SCOPED_TRACE(peer == Peer::kNone ? "no connection" : peer == Peer::kOld ? "old protocol" : "current protocol");
      const Bytes full = pack_for(got, peer);
      const Bytes forwarded = forward_for(got, peer);
      EXPECT_EQ(forwarded, full) << "forwarded:\n" << hex(forwarded) << "\nfull:\n" << hex(full);
      // What the forward wrote is a packet the receiver reads.
      T_IPC_MSG again = unpack(forwarded);
      EXPECT_NE(again, nullptr) << TutErrNumGet();
      destroy(again);
    }
    destroy(got);
    TipcBufDestroy(keep);
  }
}

// A message with every kind of header extension a client's message carries: project, sender's
// server, load-balancing mode and records of the program's own.
T_IPC_MSG rich_header() {
  T_IPC_MSG m = one_binary();
  qs::ipc::msg_set_app(m, "plant");
  TipcMsgSetSenderServer(m, "_server_there");
  TipcMsgSetLbMode(m, T_IPC_LB_ROUND_ROBIN);
  T_INT4 v = 77;
  TipcMsgSetExtProp(m, 9, T_IPC_FT_INT4, &v, 1);
  TipcMsgSetExtProp(m, 12, T_IPC_FT_STR, const_cast<char *>("own text"), 1);
  return m;
}

// A message as one server sends it to another: its project, sender's server, a
// destination-server list (one name empty) and a record of the program's own.
T_IPC_MSG to_servers() {
  T_IPC_MSG m = every_type();
  qs::ipc::msg_set_app(m, "plant");
  TipcMsgSetSenderServer(m, "_server_there");
  T_PTR_ARY list = TutPtrAryCreate(3);
  for (const char *name : {"_server_b", "", "_server_with_a_longer_name"})
    TutPtrAryAppend(list, const_cast<char *>(name), nullptr);
  TipcMsgSetDestServerList(m, list, T_TRUE);
  TutPtrAryDestroy(list, nullptr, nullptr);
  T_INT4 v = 77;
  TipcMsgSetExtProp(m, 9, T_IPC_FT_INT4, &v, 1);
  return m;
}

// The packet fuzz target's check (forward and full packing alike, without a connection and for
// the current protocol) over its seed corpus and over copies of each seed with one byte of its
// first packet changed: a difference ends the process.
TEST_F(MsgFwdTest, PacketFuzzCorpusPacksAlikeOnBothPaths) {
  std::vector<Bytes> seeds;
  for (const auto &entry : std::filesystem::directory_iterator(QS_PACKET_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(seeds.empty());
  // The packets of the messages above after a mode byte of copied unpacking, with and without a
  // connection.
  for (auto build : {one_binary, rich_header, every_type, to_servers}) {
    T_IPC_MSG m = build();
    const Bytes packet = pack_for(m, Peer::kCurrent);
    TipcMsgDestroy(m);
    for (uint8_t mode : {uint8_t{0x00}, uint8_t{0x10}}) {
      Bytes seed{mode};
      seed.insert(seed.end(), packet.begin(), packet.end());
      seeds.push_back(std::move(seed));
    }
  }
  const T_OUT_VA_FUNC output = TutGetOutputFunc();
  LLVMFuzzerInitialize(nullptr, nullptr);
  for (const Bytes &seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    // The mode byte, then the fixed header and the header extensions of the first packet.
    for (size_t at = 1; at < std::min<size_t>(seed.size(), 200); ++at) {
      for (uint8_t change : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        Bytes copy = seed;
        copy[at] = static_cast<uint8_t>(copy[at] ^ change);
        LLVMFuzzerTestOneInput(copy.data(), copy.size());
      }
    }
  }
  TutSetOutputFunc(output);
}

// A packet read as it lies (qs::ipc::frame_view) and repacked with a sender and a sender's
// server written fresh (qs::ipc::frame_repack) is the packet that the message unpacked from it,
// given the same stamps, packs into for a peer of the current protocol; a header with anything
// that unpacking takes as a standard property besides the four strings is not plain, and junk
// where packing writes zeros leaves the fields not packed.
TEST_F(MsgFwdTest, APacketRepackedAsItLiesIsWhatItsMessagePacksInto) {
  struct Case {
    const char *name;
    std::function<T_IPC_MSG()> build;
    std::function<void(Bytes &)> alter_packet;
    bool plain, packed;
  };
  const auto none_p = [](Bytes &) {};
  const auto own_records = [] {
    T_IPC_MSG m = every_type();
    qs::ipc::msg_set_app(m, "plant");
    TipcMsgSetSenderServer(m, "_server_there");
    T_INT4 v = 77;
    TipcMsgSetExtProp(m, 9, T_IPC_FT_INT4, &v, 1);
    TipcMsgSetExtProp(m, 12, T_IPC_FT_STR, const_cast<char *>("own text"), 1);
    return m;
  };
  const Case cases[] = {
      {"one binary field", one_binary, none_p, true, true},
      {"no fields", no_fields, none_p, true, true},
      {"every field type", every_type, none_p, true, true},
      {"project, sender's server and records of its own", own_records, none_p, true, true},
      {"load balanced", rich_header, none_p, true, true},
      {"load balanced, sorted", [] {
         T_IPC_MSG m = one_binary();
         TipcMsgSetLbMode(m, T_IPC_LB_SORTED);
         return m;
       },
       none_p, true, true},
      // A peer may write what packing never does: the message takes what unpacking makes of it.
      {"a mode record of none", rich_header, [](Bytes &p) { std::memset(p.data() + record_at(p, kLbModeKey) + 4, 0, 4); },
       true, true},
      {"two mode records, the last one counts", rich_header,
       [](Bytes &p) { insert_record(p, record_at(p, kLbModeKey), mode_record(p, T_IPC_LB_FIFO)); }, true, true},
      {"a mode record after the records of its own", rich_header,
       [](Bytes &p) { insert_record(p, descriptors_at(p), mode_record(p, T_IPC_LB_SORTED)); }, true, true},
      {"destination servers named", to_servers, none_p, true, true},
      {"header names numbered",
       [] {
         T_IPC_MSG m = one_binary();
         TipcMsgSetHeaderStrEncode(m, T_TRUE);
         return m;
       },
       none_p, false, true},
      {"destination clients named",
       [] {
         T_IPC_MSG m = one_binary();
         // The message takes the list and its names.
         auto *names = static_cast<T_STR *>(T_MALLOC(2 * sizeof(T_STR), "string list"));
         names[0] = TutStrDup("/a");
         names[1] = TutStrDup("/b");
         TipcMsgSetDestClientList(m, names, 2);
         return m;
       },
       none_p, false, true},
      {"junk in the padding between fields", with_gap, [](Bytes &p) { p[data_at(p) + 10] = 0x5A; }, true, false},
      {"junk in a descriptor's unused bytes", one_binary, [](Bytes &p) { p[descriptors_at(p) + 13] = 0x77; }, true,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    T_IPC_MSG original = c.build();
    Bytes packet = pack_for(original, Peer::kCurrent);
    TipcMsgDestroy(original);
    c.alter_packet(packet);
    qs::ipc::FrameView view;
    ASSERT_TRUE(qs::ipc::frame_view(packet.data(), static_cast<int64_t>(packet.size()), &view)) << TutErrNumGet();
    EXPECT_EQ(view.plain_header, c.plain);
    EXPECT_EQ(view.fields_packed, c.packed);
    T_IPC_MSG got = unpack(packet);
    ASSERT_NE(got, nullptr) << TutErrNumGet();
    if (view.plain_header) {
      EXPECT_STREQ(view.dest, got->dest);
      EXPECT_EQ(view.lb_mode, got->lb_mode);
      ASSERT_EQ(view.dest_servers.count(), got->num_dest_servers);
      T_INT4 i = 0;
      view.dest_servers.each([&](const char *name) { EXPECT_STREQ(name, got->dest_server_list[i++]); });
    }
    if (view.plain_header && view.fields_packed) {
      // Stamps as the server writes them: received ones kept, then both replaced.
      using Stamps = std::pair<const char *, const char *>;
      for (auto [sender, server] : {Stamps{got->sender, got->sender_server}, Stamps{"/_pub", "_server_here"}}) {
        const std::string s = sender, ss = server != nullptr ? server : "";
        T_IPC_BUF repacked = TipcBufCreate(0);
        ASSERT_TRUE(qs::ipc::frame_repack(repacked, view, s.c_str(), server != nullptr ? ss.c_str() : nullptr));
        TipcMsgSetSender(got, s.c_str());
        if (server != nullptr) TipcMsgSetSenderServer(got, ss.c_str());
        const Bytes full = forward_for(got, Peer::kCurrent);
        EXPECT_EQ(buf_bytes(repacked), full) << "repacked:\n" << hex(buf_bytes(repacked)) << "\nfull:\n" << hex(full);
        TipcBufDestroy(repacked);
      }
    }
    destroy(got);
  }
}

TEST_F(MsgFwdTest, OnlyTheScopedMessageIsForwardedAndScopesNest) {
  auto received = [](T_IPC_MSG built) {
    T_IPC_MSG msg = unpack(pack(built));
    TipcMsgDestroy(built);
    return msg;
  };
  T_IPC_MSG a = received(every_type());
  T_IPC_MSG b = received(one_binary());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qs::ipc::forwarded_msg(), nullptr);
  {
    qs::ipc::ForwardScope outer(a);
    EXPECT_EQ(qs::ipc::forwarded_msg(), a);
    {
      qs::ipc::ForwardScope inner(b);
      EXPECT_EQ(qs::ipc::forwarded_msg(), b);
      // A message nested in a forwarded one is packed by its own rules.
      T_IPC_MSG outer_msg = typed(T_MT_STRING_DATA);
      TipcMsgAppendMsg(outer_msg, b);
      TipcMsgAppendMsg(outer_msg, a);
      const Bytes with_scope = pack(outer_msg);
      qs::ipc::ForwardScope none(nullptr);
      EXPECT_EQ(with_scope, pack(outer_msg));
      TipcMsgDestroy(outer_msg);
    }
    EXPECT_EQ(qs::ipc::forwarded_msg(), a);
  }
  EXPECT_EQ(qs::ipc::forwarded_msg(), nullptr);
  destroy(a);
  destroy(b);
}

}  // namespace
