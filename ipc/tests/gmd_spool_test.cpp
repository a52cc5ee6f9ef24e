// The spool: positions and holes in the two files, memory accounting, the numbering and its
// wrap, reopening, and what a killed process leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "gmdtest.h"
#include "wire_internal.h"

namespace {

using qstest::fake_now;
using qstest::file_bytes;
using qstest::gmd_msg_of_size;
using qstest::gmd_number;
using qstest::write_file;

// Overwrites 4 bytes of a file with a number in this host's order.
void patch32(const std::string &file, size_t at, T_INT4 value) {
  std::vector<unsigned char> b = file_bytes(file);
  qs::ipc::Order::local().put32(b.data() + at, value);
  write_file(file, b);
}

class GmdSpoolTest : public qstest::GmdTest {
 protected:
  struct Rec {
    T_INT4 seq;
    T_INT4 pos;
    T_INT4 size;
  };
  // The records of the map file after the header, and the header's fields.
  std::vector<Rec> map_records(const std::string &base, T_INT4 *hsn = nullptr, T_INT4 *in_use = nullptr,
                               T_INT4 *count = nullptr) {
    std::vector<unsigned char> b = file_bytes(gmd_file(base + ".map"));
    std::vector<Rec> out;
    if (b.size() < 24) return out;
    auto h = qs::ipc::gmd::get_map_record(b.data());
    if (hsn != nullptr) *hsn = h.seq_num;
    if (in_use != nullptr) *in_use = h.pos;
    if (count != nullptr) *count = h.size;
    // Records past the header's count are left over from a shrinking map, not part of it.
    for (size_t i = 1; i < b.size() / 24 && i < static_cast<size_t>(h.size); ++i) {
      auto r = qs::ipc::gmd::get_map_record(b.data() + i * 24);
      out.push_back(Rec{r.seq_num, r.pos, r.size});
    }
    return out;
  }
  // Inserts a message with a packet of the size; its sequence number.
  T_INT4 insert(T_IPC_SPOOL s, T_INT4 size, T_INT4 number = 0) {
    T_IPC_MSG m = gmd_msg_of_size(size, number);
    EXPECT_NE(m, nullptr) << size;
    if (m == nullptr) return 0;
    EXPECT_TRUE(TipcSpoolMsgInsert(s, m)) << TutErrNumGet();
    T_INT4 seq = m->seq_num;
    TipcMsgDestroy(m);
    return seq;
  }
  // The numbers of the spooled messages, oldest first.
  std::vector<T_INT4> sorted(T_IPC_SPOOL s) {
    T_IPC_MSG *msgs = nullptr;
    T_INT4 n = 0;
    std::vector<T_INT4> out;
    if (!TipcSpoolMsgReadSort(s, &msgs, &n)) return {-1};
    for (T_INT4 i = 0; i < n; ++i) {
      out.push_back(msgs[i]->seq_num);
      if (!s->memory_mode) TipcMsgDestroy(msgs[i]);
    }
    T_FREE(msgs, "spool sort");
    return out;
  }
};

TEST_F(GmdSpoolTest, FreshFilesAndTheirPlaces) {
  T_IPC_SPOOL s = TipcSpoolCreate("conn1");
  ASSERT_NE(s, nullptr) << TutErrNumGet();
  T_INT4 hsn = -1, in_use = -1, count = -1;
  EXPECT_TRUE(map_records("conn1", &hsn, &in_use, &count).empty());
  EXPECT_EQ(file_bytes(gmd_file("conn1.map")).size(), 24u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(hsn, 0);
  std::vector<unsigned char> msg = file_bytes(gmd_file("conn1.msg"));
  ASSERT_EQ(msg.size(), 16u);
  EXPECT_TRUE(qs::ipc::gmd::msg_header_ok(msg.data()));
  // The process's own directory is private, its files too.
  struct stat st {};
  ASSERT_EQ(stat(gmd_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(gmd_file("conn1.map").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(path("gmdroot/gmd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  // Three 200-byte packets one after another; the second's place becomes a hole that a smaller
  // packet takes whole; a larger one goes to the end.
  EXPECT_EQ(insert(s, 200), 1);
  EXPECT_EQ(insert(s, 200), 2);
  EXPECT_EQ(insert(s, 200), 3);
  ASSERT_TRUE(TipcSpoolMsgDelete(s, 2));
  std::vector<Rec> r = map_records("conn1", &hsn, &in_use, &count);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(hsn, 3);
  EXPECT_EQ(in_use, 0);
  EXPECT_EQ(r[0].pos, 16);
  EXPECT_EQ(r[1].seq, 0);
  EXPECT_EQ(r[1].pos, 216);
  EXPECT_EQ(r[1].size, 200);
  EXPECT_EQ(r[2].pos, 416);
  EXPECT_EQ(s->size, 400);
  EXPECT_EQ(insert(s, 152), 4);
  EXPECT_EQ(insert(s, 304), 5);
  r = map_records("conn1", &hsn, &in_use, &count);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].seq, 4);
  EXPECT_EQ(r[1].pos, 216);
  EXPECT_EQ(r[1].size, 200);
  EXPECT_EQ(r[3].seq, 5);
  EXPECT_EQ(r[3].pos, 616);
  EXPECT_EQ(r[3].size, 304);
  EXPECT_EQ(s->size, 904);
  T_INT4 n = 0;
  ASSERT_TRUE(TipcSpoolGetNumMsgs(s, &n));
  EXPECT_EQ(n, 4);

  // Reading back by number gives the message with its own fields.
  T_IPC_MSG m = nullptr;
  T_REAL8 when = 0.0;
  ASSERT_TRUE(TipcSpoolMsgRead(s, 4, &m, &when));
  EXPECT_EQ(m->seq_num, 4);
  TipcMsgDestroy(m);
  EXPECT_FALSE(TipcSpoolMsgRead(s, 2, &m, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_FALSE(TipcSpoolMsgReadByPos(s, 9, &m, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);

  // Deleting the last record takes the hole before it along: 3 then 5 leave records 1 and 4.
  ASSERT_TRUE(TipcSpoolMsgDelete(s, 3));
  ASSERT_TRUE(TipcSpoolMsgDelete(s, 5));
  r = map_records("conn1", &hsn, nullptr, &count);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].seq, 4);
  EXPECT_FALSE(TipcSpoolMsgDelete(s, 5));
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  // Empty again: the message file goes back to its header.
  ASSERT_TRUE(TipcSpoolMsgDelete(s, 1));
  ASSERT_TRUE(TipcSpoolMsgDelete(s, 4));
  EXPECT_EQ(file_bytes(gmd_file("conn1.msg")).size(), 16u);
  EXPECT_EQ(file_bytes(gmd_file("conn1.map")).size(), 24u);
  EXPECT_EQ(s->size, 0);
  // The numbering goes on.
  EXPECT_EQ(insert(s, 200), 6);
  r = map_records("conn1");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pos, 16);
  TipcSpoolDestroy(s);
}

TEST_F(GmdSpoolTest, MemoryModeAccountsFieldsAndData) {
  T_IPC_SPOOL s = TipcSpoolCreate("_Memory");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->memory_mode);
  ASSERT_TRUE(TipcSpoolSetMaxSize(s, 1000));
  EXPECT_FALSE(TipcSpoolSetMaxSize(s, -1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  auto make = [] {
    // Field and variable data of 300 bytes together.
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_SOME);
    for (int len = 0; len < 400; ++len) {
      TipcMsgSetNumFields(m, 0);
      std::string text(static_cast<size_t>(len), 'y');
      TipcMsgAppendStr(m, text.c_str());
      if (m->field_data_buf.size + m->variable_data_buf.size >= 300) break;
    }
    EXPECT_EQ(m->field_data_buf.size + m->variable_data_buf.size, 300);
    return m;
  };
  std::vector<T_IPC_MSG> msgs;
  for (int i = 0; i < 3; ++i) msgs.push_back(make());
  EXPECT_TRUE(TipcSpoolMsgInsert(s, msgs[0]));
  EXPECT_TRUE(TipcSpoolMsgInsert(s, msgs[1]));
  EXPECT_EQ(s->size, 936);
  EXPECT_FALSE(TipcSpoolMsgInsert(s, msgs[2]));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_LARGE);
  ASSERT_TRUE(TipcSpoolMsgDelete(s, msgs[0]->seq_num));
  EXPECT_EQ(s->size, 468);
  EXPECT_TRUE(TipcSpoolMsgInsert(s, msgs[2]));
  EXPECT_EQ(msgs[2]->seq_num, 3);
  // The spool keeps its own copy: changing the caller's message changes nothing spooled.
  TipcMsgSetNumFields(msgs[2], 0);
  T_IPC_MSG kept = nullptr;
  ASSERT_TRUE(TipcSpoolMsgRead(s, 3, &kept, nullptr));
  EXPECT_EQ(kept->num_fields, 1);
  for (T_IPC_MSG m : msgs) TipcMsgDestroy(m);
  // A best-effort message is not spooled.
  T_IPC_MSG plain = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  EXPECT_FALSE(TipcSpoolMsgInsert(s, plain));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  TipcMsgDestroy(plain);
  TipcSpoolDestroy(s);
}

TEST_F(GmdSpoolTest, NumbersSkipZeroAndWrapInBothModes) {
  struct Case {
    T_INT4 last;
    std::vector<T_INT4> next;
  };
  const Case cases[] = {
      {INT32_MAX, {INT32_MIN, INT32_MIN + 1}},
      {-2, {-1, 1, 2}},
      {0, {1, 2}},
  };
  for (bool memory : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(memory) + " " + std::to_string(c.last));
      T_IPC_SPOOL s = TipcSpoolCreate(memory ? "_memory" : "wrap");
      ASSERT_NE(s, nullptr);
      s->entries[0].seq_num = c.last;
      for (T_INT4 want : c.next) EXPECT_EQ(insert(s, 200), want);
      // Oldest first across the wrap.
      EXPECT_EQ(sorted(s), c.next);
      if (!memory) {
        // Reopened, the spool goes on from where it was.
        TipcSpoolDestroy(s);
        s = TipcSpoolCreate("wrap");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(sorted(s), c.next);
        for (T_INT4 seq : c.next) EXPECT_TRUE(TipcSpoolMsgDelete(s, seq));
        TipcSpoolDestroy(s);
        ASSERT_TRUE(TipcSpoolFileDelete("wrap"));
        EXPECT_FALSE(qstest::file_exists(gmd_file("wrap.map")));
        EXPECT_FALSE(qstest::file_exists(gmd_file("wrap.msg")));
        continue;
      }
      TipcSpoolDestroy(s);
    }
  }
}

TEST_F(GmdSpoolTest, DeadlinesAndSendTimes) {
  use_fake_clock();
  T_IPC_SPOOL s = TipcSpoolCreate("times");
  ASSERT_NE(s, nullptr);
  T_IPC_MSG a = gmd_msg_of_size(200);
  T_IPC_MSG b = gmd_msg_of_size(200);
  TipcMsgSetDeliveryTimeout(a, 5.0);
  TipcMsgSetDeliveryTimeout(b, -3.0);  // negative: none
  ASSERT_TRUE(TipcSpoolMsgInsert(s, a));
  qstest::fake_now() += 2.0;
  ASSERT_TRUE(TipcSpoolMsgInsert(s, b));
  EXPECT_EQ(b->delivery_timeout, 0.0);
  EXPECT_EQ(s->entries[1].expiration_time, 1.0e9 + 5.0);
  EXPECT_EQ(s->entries[2].expiration_time, -(1.0e9 + 2.0));
  EXPECT_EQ(s->next_expiration, 1.0e9 + 5.0);
  for (T_INT4 seq : {1, 2}) {
    T_IPC_MSG m = nullptr;
    T_REAL8 sent = 0.0;
    ASSERT_TRUE(TipcSpoolMsgRead(s, seq, &m, &sent));
    EXPECT_EQ(sent, seq == 1 ? 1.0e9 : 1.0e9 + 2.0);
    TipcMsgDestroy(m);
  }
  TipcMsgDestroy(a);
  TipcMsgDestroy(b);
  TipcSpoolDestroy(s);
}

// What an interrupted process leaves: each case damages the files of a spool that held the
// messages 1 to 4 (message 3 deleted, so a hole lies between 2 and 4) and names the numbers
// that must come back.  One warning names the file; every intact message stays.
TEST_F(GmdSpoolTest, DamagedFilesKeepEveryIntactMessage) {
  struct Case {
    const char *what;
    void (*damage)(const std::string &map, const std::string &msg);
    std::vector<T_INT4> kept;
    T_INT4 next;
  };
  const Case cases[] = {
      {"untouched", [](const std::string &, const std::string &) {}, {1, 2, 4}, 5},
      // An insert of 5 cut off after its record and the in-use header: its packet never came.
      {"interrupted insert",
       [](const std::string &map, const std::string &) {
         std::vector<unsigned char> b = file_bytes(map);
         T_IPC_SPOOL_ENTRY_STRUCT r{1.0, 5, 16 + 4 * 200, 200, nullptr};
         b.resize(b.size() + 24);
         qs::ipc::gmd::put_map_record(b.data() + b.size() - 24, r);
         T_IPC_SPOOL_ENTRY_STRUCT h{0.0, 5, 1, static_cast<T_INT4>(b.size() / 24), nullptr};
         qs::ipc::gmd::put_map_record(b.data(), h);
         write_file(map, b);
       },
       {1, 2, 4},
       6},
      // The same insert into the hole: the record points at the packet of message 3.
      {"interrupted insert into a hole",
       [](const std::string &map, const std::string &) {
         patch32(map, 3 * 24 + 8, 5);
         patch32(map, 8, 5);
         patch32(map, 12, 1);
       },
       {1, 2, 4},
       6},
      // The packet was written, the header not yet updated: the message stands.
      {"packet written, header not",
       [](const std::string &map, const std::string &) { patch32(map, 12, 1); },
       {1, 2, 4},
       5},
      {"torn map", [](const std::string &map, const std::string &) { truncate(map.c_str(), 3 * 24 + 10); }, {1, 2}, 5},
      {"torn packet", [](const std::string &, const std::string &msg) { truncate(msg.c_str(), 16 + 3 * 200 + 100); },
       {1, 2},
       5},
      {"garbage in a packet",
       [](const std::string &, const std::string &msg) {
         std::vector<unsigned char> b = file_bytes(msg);
         std::memset(b.data() + 16 + 200 + 4, 0x5a, 40);
         write_file(msg, b);
       },
       {1, 4},
       5},
      {"two records with one number", [](const std::string &map, const std::string &) { patch32(map, 2 * 24 + 8, 1); },
       {1, 4},
       5},
      {"message file lost", [](const std::string &, const std::string &msg) { unlink(msg.c_str()); }, {}, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(TipcSpoolFileDelete("hurt"));
    T_IPC_SPOOL s = TipcSpoolCreate("hurt");
    ASSERT_NE(s, nullptr);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(insert(s, 200, i), i);
    ASSERT_TRUE(TipcSpoolMsgDelete(s, 3));
    TipcSpoolDestroy(s);
    c.damage(gmd_file("hurt.map"), gmd_file("hurt.msg"));
    qstest::OutputCapture out;
    s = TipcSpoolCreate("hurt");
    ASSERT_NE(s, nullptr) << TutErrNumGet();
    const std::string text = out.text();
    if (std::string(c.what) == "untouched") {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find("WARNING: GMD spool <" + gmd_file("hurt.map") + "> was left damaged"), std::string::npos)
          << text;
      EXPECT_EQ(text.find("WARNING", 1), std::string::npos) << text;
    }
    EXPECT_EQ(sorted(s), c.kept);
    for (T_INT4 seq : c.kept) {
      T_IPC_MSG m = nullptr;
      ASSERT_TRUE(TipcSpoolMsgRead(s, seq, &m, nullptr));
      EXPECT_EQ(gmd_number(m), seq);
      TipcMsgDestroy(m);
    }
    EXPECT_EQ(insert(s, 200), c.next);
    TipcSpoolDestroy(s);
    // Written back sound: the next opening says nothing.
    qstest::OutputCapture again;
    s = TipcSpoolCreate("hurt");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(again.text(), "");
    TipcSpoolDestroy(s);
  }
}

TEST_F(GmdSpoolTest, RefusedFiles) {
  // The message file without its map: the numbers handed out are unknown.
  T_IPC_SPOOL s = TipcSpoolCreate("nomap");
  ASSERT_NE(s, nullptr);
  insert(s, 200);
  TipcSpoolDestroy(s);
  ASSERT_EQ(unlink(gmd_file("nomap.map").c_str()), 0);
  {
    qstest::OutputCapture out;
    EXPECT_EQ(TipcSpoolCreate("nomap"), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_FILE_CORRUPT);
    EXPECT_NE(out.text().find("has no map file"), std::string::npos);
  }
  EXPECT_TRUE(qstest::file_exists(gmd_file("nomap.msg")));

  // A second opening of files in use: 517, for spools and tables alike.
  s = TipcSpoolCreate("busy");
  ASSERT_NE(s, nullptr);
  T_IPC_HSN h = TipcHsnCreate("busy");
  ASSERT_NE(h, nullptr);
  {
    qstest::OutputCapture out;
    EXPECT_EQ(TipcSpoolCreate("busy"), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
    EXPECT_EQ(TipcHsnCreate("busy"), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
  }
  TipcSpoolDestroy(s);
  TipcHsnDestroy(h);
  s = TipcSpoolCreate("busy");
  EXPECT_NE(s, nullptr);
  TipcSpoolDestroy(s);

  // A file planted as a symbolic link is never followed.
  ASSERT_EQ(symlink(path("elsewhere").c_str(), gmd_file("planted.map").c_str()), 0);
  EXPECT_EQ(TipcSpoolCreate("planted"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_C);
  EXPECT_FALSE(qstest::file_exists(path("elsewhere")));
  ASSERT_EQ(symlink(path("elsewhere").c_str(), gmd_file("planted2.hsn").c_str()), 0);
  EXPECT_EQ(TipcHsnCreate("planted2"), nullptr);
  EXPECT_FALSE(qstest::file_exists(path("elsewhere")));
  // A message file of another kind is not taken over.
  write_file(gmd_file("other.map"), std::vector<unsigned char>(24, 0));
  write_file(gmd_file("other.msg"), std::vector<unsigned char>(32, 7));
  {
    qstest::OutputCapture out;
    EXPECT_EQ(TipcSpoolCreate("other"), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_FILE_CORRUPT);
  }
  if (geteuid() == 0) {
    // A file of another owner.
    s = TipcSpoolCreate("foreign");
    ASSERT_NE(s, nullptr);
    TipcSpoolDestroy(s);
    ASSERT_EQ(chown(gmd_file("foreign.map").c_str(), 4242, 4242), 0);
    EXPECT_EQ(TipcSpoolCreate("foreign"), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_C);
  }
}

TEST_F(GmdSpoolTest, UnsafeDirectoriesAreRefused) {
  const std::string own = gmd_dir();
  ASSERT_FALSE(own.empty());
  // The process's directory open to the group.
  ASSERT_EQ(chmod(own.c_str(), 0770), 0);
  EXPECT_EQ(TipcSpoolCreate("x"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_C);
  EXPECT_EQ(TipcGetGmdDir(), nullptr);
  ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  EXPECT_NE(TipcGetGmdDir(), nullptr);
  // The process's directory replaced by a symbolic link to a directory of the attacker's.
  std::filesystem::remove_all(own);
  std::filesystem::create_directories(path("trap"));
  ASSERT_EQ(symlink(path("trap").c_str(), own.c_str()), 0);
  EXPECT_EQ(TipcSpoolCreate("x"), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(path("trap")));
  unlink(own.c_str());
  // "gmd" itself a symbolic link.
  std::filesystem::remove_all(path("gmdroot/gmd"));
  ASSERT_EQ(symlink(path("trap").c_str(), path("gmdroot/gmd").c_str()), 0);
  EXPECT_EQ(TipcGetGmdDir(), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(path("trap")));
  // The default unique subject: no directory at all (13).
  char dflt[T_STRING_SIZE];
  ASSERT_TRUE(qstest::set_str_option("unique_subject", TutOptionGetUniqueSubjectDefault(dflt, getpid())));
  EXPECT_EQ(TipcSpoolCreate("x"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_REQUIRED);
  EXPECT_FALSE(TipcSpoolFileLookup("x"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_REQUIRED);
  EXPECT_FALSE(TipcSpoolFileLookup("_memory"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
}

}  // namespace

// The map writes of acknowledgements read together are gathered into one write after the read
// (and before any other write); one by one, each delete that moves records only moves them in
// the spool's image of the map.  Neither may change a byte of what the files hold: the same
// traffic on three spools (deletes gathered per batch, deletes one by one, and every write
// encoded and written at once, as a spool does after a failed write) leaves the same files
// after every batch, and a gathered batch writes nothing until it is flushed.
TEST_F(GmdSpoolTest, GatheredAndMovedMapWritesLeaveTheSameFiles) {
  use_fake_clock();
  T_IPC_SPOOL gathered = TipcSpoolCreate("gathered");
  T_IPC_SPOOL single = TipcSpoolCreate("single");
  T_IPC_SPOOL direct = TipcSpoolCreate("direct");
  ASSERT_NE(gathered, nullptr);
  ASSERT_NE(single, nullptr);
  ASSERT_NE(direct, nullptr);
  qs::ipc::gmd::spool_write_direct(direct);
  auto files = [&](const std::string &base) {
    return std::pair{file_bytes(gmd_file(base + ".map")), file_bytes(gmd_file(base + ".msg"))};
  };
  uint32_t rng = 12345;
  auto next = [&rng](uint32_t n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % n;
  };
  const T_INT4 sizes[] = {104, 152, 200, 304};
  std::vector<T_INT4> pending;
  size_t compared = 0;
  for (int round = 0; round < 400; ++round) {
    // A burst of messages up to a window of 40, of mixed sizes, so holes are reused, split
    // nothing (a taken hole keeps its size) and merge with their neighbours.
    const uint32_t burst = next(12);
    for (uint32_t k = 0; k < burst && pending.size() < 40; ++k) {
      fake_now() += 0.001;
      const T_INT4 size = sizes[next(4)];
      const T_INT4 seq = insert(gathered, size);
      ASSERT_EQ(insert(single, size), seq);
      ASSERT_EQ(insert(direct, size), seq);
      pending.push_back(seq);
    }
    // The acknowledgements of one read: mostly the oldest, sometimes any, sometimes all.
    const auto before = files("gathered");
    const size_t acks = round % 37 == 0 ? pending.size() : next(static_cast<uint32_t>(pending.size()) + 1);
    for (size_t k = 0; k < acks; ++k) {
      const size_t at = next(4) == 0 ? next(static_cast<uint32_t>(pending.size())) : 0;
      const T_INT4 seq = pending[at];
      pending.erase(pending.begin() + static_cast<long>(at));
      ASSERT_TRUE(qs::ipc::gmd::spool_delete_gathered(gathered, seq));
      ASSERT_TRUE(TipcSpoolMsgDelete(single, seq));
      ASSERT_TRUE(TipcSpoolMsgDelete(direct, seq));
    }
    // Until the flush the batch wrote nothing, unless a delete emptied the spool (its files
    // are cut at once).
    if (!pending.empty()) {
      EXPECT_EQ(files("gathered"), before) << "round " << round;
    }
    // Half the time the next insert writes what the batch left, as a read callback's send would.
    if (round % 2 == 0 || pending.empty()) {
      ASSERT_TRUE(qs::ipc::gmd::spool_flush(gathered));
      EXPECT_FALSE(qs::ipc::gmd::spool_unwritten(gathered));
      EXPECT_EQ(files("gathered"), files("direct")) << "round " << round;
      ++compared;
    }
    EXPECT_EQ(files("single"), files("direct")) << "round " << round;
    if (HasFailure()) break;
  }
  EXPECT_GT(compared, 100u);
  // Deletes still unwritten when the spool is closed reach the file; reopened, the spools agree.
  ASSERT_FALSE(pending.empty());
  for (T_INT4 seq : {pending.front(), pending.back()}) {
    ASSERT_TRUE(qs::ipc::gmd::spool_delete_gathered(gathered, seq));
    ASSERT_TRUE(TipcSpoolMsgDelete(direct, seq));
  }
  TipcSpoolDestroy(gathered);
  TipcSpoolDestroy(single);
  TipcSpoolDestroy(direct);
  EXPECT_EQ(files("gathered"), files("direct"));
  gathered = TipcSpoolCreate("gathered");
  ASSERT_NE(gathered, nullptr);
  pending.erase(pending.begin());
  pending.pop_back();
  EXPECT_EQ(sorted(gathered), pending);
  TipcSpoolDestroy(gathered);
}
