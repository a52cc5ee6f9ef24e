// Private helpers of guaranteed delivery: the records of the spool and of the
// highest-sequence-number table, the process's guaranteed-delivery directory, and the readers of
// the three file kinds as functions over bytes (the spool and table modules and their fuzz
// targets share them).  Not a public header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../conn_record.h"

// One record of a spool's map.  On disk each is 24 bytes (see gmd::kMapRecordBytes); record 0
// is the header, whose hsn, in_use and num_entries lie where a message record keeps seq_num,
// pos and size.  In memory mode a record also holds the spooled clone, kept apart from the
// on-disk fields.
struct T_IPC_SPOOL_ENTRY_STRUCT {
  T_REAL8 expiration_time;  // deadline when positive, minus the send time when negative, 0.0 hole
  T_INT4 seq_num;           // header: hsn, the last number handed out; 0 marks a hole
  T_INT4 pos;               // header: in_use; offset of the packet in the .msg file
  T_INT4 size;              // header: num_entries; bytes reserved at pos
  T_IPC_MSG clone;          // memory mode only: the spool's own copy of the message
};
typedef struct T_IPC_SPOOL_ENTRY_STRUCT *T_IPC_SPOOL_ENTRY;

namespace qs::ipc::gmd {
struct MapImage;
}

struct T_IPC_SPOOL_STRUCT {
  T_STR name;                  // base name it was created with
  T_STR full_name;             // directory "/" safe base name, no extension; name in memory mode
  T_IPC_SPOOL_ENTRY entries;   // entries[0] is the header
  T_INT4 max_entries;          // records allocated in entries
  T_BOOL memory_mode;          // TRUE for "_memory"
  T_INT4 msg_file;             // descriptor of the .msg file, -1 in memory mode
  T_INT4 map_file;             // descriptor of the .map file (locked), -1 in memory mode
  T_INT4 size;                 // bytes accounted for the live messages
  T_INT4 max_size;             // limit for size; 0 no limit
  T_REAL8 next_expiration;     // no message expires before this; 0.0 none yet
  T_IPC_BUF_STRUCT packet_buf; // file mode: the packet being written or read
  T_INT4 num_msgs;             // live messages (records that are not holes)
  qs::ipc::gmd::MapImage *map_image;  // file mode: the map's bytes as written (see MapImage)
};

// A run of a sender's numbers below its highest that were not processed (a message of a lower
// priority overtaken by later ones, or numbers never seen), lo to hi inclusive; lo 0 marks a
// free slot.  In the .hsn file a slot is two records of the usual form named after the sender
// (see hsn.cpp); lo_pos and hi_pos are the offsets of their values, -1 while a record is not
// written yet.
struct HsnGap {
  T_INT4 lo = 0;
  T_INT4 hi = 0;
  T_INT4 lo_pos = -1;
  T_INT4 hi_pos = -1;
};

// An entry of a highest-sequence-number table.
struct T_IPC_HSN_ENTRY_STRUCT {
  T_STR name;      // sender name, the key
  T_INT4 hsn;      // highest acknowledged sequence number
  T_INT4 file_pos; // offset of the 4-byte value in the .hsn file; -1 while it has no record
  std::vector<HsnGap> *gaps;  // the runs below hsn not processed; NULL until the first
};
typedef struct T_IPC_HSN_ENTRY_STRUCT *T_IPC_HSN_ENTRY;

struct T_IPC_HSN_STRUCT {
  T_STR name;          // base name it was created with
  T_STR full_name;     // path of the .hsn file; name in memory mode
  T_HASH_TABLE table;  // sender name (no case) -> T_IPC_HSN_ENTRY
  T_BOOL memory_mode;  // TRUE for "_memory"
  T_INT4 file;         // descriptor of the .hsn file (locked), -1 in memory mode
};

namespace qs::ipc::gmd {

constexpr int kMapRecordBytes = 24;

// The bytes of a spool's map file as the spool has written them, and the range of them not yet
// handed to the operating system.  Every write of map records goes into the image; outside a
// gathered delete it reaches the file at once, together with anything still unwritten, in one
// write.  Deletes of one read of acknowledgements are gathered: their records are written in one
// write when the read is done (spool_flush), before any other write to the spool's files, so
// the file passes from the state before the read to the state after it and ends with exactly
// the bytes the deletes one by one would have left.
struct MapImage {
  std::vector<unsigned char> bytes;
  size_t dirty_from = 0;
  size_t dirty_to = 0;  // nothing unwritten when equal to dirty_from
  bool gather = false;
};
constexpr int kMsgHeaderBytes = 16;
// Accounted per spooled message in memory mode beside its field and variable data.
constexpr T_INT4 kMemoryOverhead = 168;

// True for "_memory" (any case).
bool memory_name(const char *name);

// ---- the directory ----

// The process's guaranteed-delivery directory, opened: a descriptor (O_DIRECTORY, never through
// a symbolic link) that files are opened relative to, and its path.  Closed on destruction.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;
  // Opens it, making the directories when create is set.  false with the error number: 13
  // when the process still has the default unique subject, 1 (errno) for a directory that
  // cannot be made or opened or fails the ownership checks, 8 for one that does not exist
  // (create clear).
  bool open(bool create);
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  // The file name (safe base name and extension) of a connection's file in this directory.
  bool file_name(const char *base_name, const char *ext, bool create, std::string *name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens an existing file relative to a directory for reading and writing, without following a
// symbolic link, and checks it is a regular file of this user: the descriptor, or -1 with
// error 8 when it does not exist, 1 otherwise.
int open_existing(int dir_fd, const std::string &name);
// Creates a new file 0600 relative to a directory (O_CREAT|O_EXCL|O_NOFOLLOW): -1 with error 1.
int create_new(int dir_fd, const std::string &name);
// Takes the exclusive lock of a spool or table file without waiting: two writers would corrupt
// it.  false with error 517 when another connection or process holds it.
bool lock_file(int fd, const std::string &path);
// pwrite/pread of the whole range, false with error 1.
bool write_at(int fd, const void *data, size_t n, int64_t offset);
bool read_at(int fd, void *data, size_t n, int64_t offset);

// ---- byte layouts ----

void put_map_record(unsigned char *p, const T_IPC_SPOOL_ENTRY_STRUCT &r);
T_IPC_SPOOL_ENTRY_STRUCT get_map_record(const unsigned char *p);
void put_msg_header(unsigned char *p);
bool msg_header_ok(const unsigned char *p);

// What a spool's two files hold, checked record by record: the records that stand (each
// number not 0 and unique, its packet inside .msg, not overlapping another's, parsing with
// its fingerprint and carrying that number), the number to continue from, and what was
// dropped.  `read_msg(pos, size, out)` reads bytes of the .msg file (false past its end).
struct SpoolImage {
  T_INT4 hsn = 0;
  bool in_use = false;           // the header showed an interrupted insert
  bool header_damaged = false;   // the map was shorter than its header said, or torn
  std::vector<T_IPC_SPOOL_ENTRY_STRUCT> records;  // live records in file order
  std::vector<T_INT4> dropped;   // numbers of the records that did not stand
  bool changed = false;          // the map on disk differs from what should be written back
  // Something did not stand (beyond records merely left past the map's end).
  bool damaged() const { return in_use || header_damaged || !dropped.empty() || rebuilt; }
  bool rebuilt = false;          // the records were laid out anew (holes between them)
};
using MsgReader = std::function<bool(int64_t pos, int64_t size, std::vector<unsigned char> *out)>;
// map is the whole .map file; msg_size the length of .msg (-1 when it is missing).
SpoolImage read_spool_image(const unsigned char *map, size_t map_len, int64_t msg_size, const MsgReader &read_msg);

// The records of an .hsn file: complete ones in order (the first of a name wins) and the length
// of the intact part (a partial record at the end is cut there).
struct HsnImage {
  struct Record {
    std::string name;
    T_INT4 hsn;
    T_INT4 file_pos;
  };
  std::vector<Record> records;
  size_t intact = 0;
  bool damaged = false;  // a partial tail or a repeated name
};
HsnImage read_hsn_image(const unsigned char *data, size_t len);

// Whether a resent copy numbered n from a sender whose stored value is h was acknowledged
// already.
inline bool hsn_old(T_INT4 h, T_INT4 n) { return h >= n || (h < -1000000000 && n > 1000000000); }

// The number after n: 0 is skipped, and the count wraps from the largest to the smallest.
inline T_INT4 next_seq(T_INT4 n) {
  auto v = static_cast<T_INT4>(static_cast<uint32_t>(n) + 1u);
  return v == 0 ? 1 : v;
}
// How far n lies behind the last number handed out (larger: older).
inline uint32_t seq_age(T_INT4 hsn, T_INT4 n) { return static_cast<uint32_t>(hsn) - static_cast<uint32_t>(n); }

}  // namespace qs::ipc::gmd

namespace qs::ipc::gmd {

// TipcSpoolMsgDelete with its map writes left in the image until spool_flush (or the next write
// that is not gathered).  A spool without an image writes at once.
bool spool_delete_gathered(T_IPC_SPOOL spool, T_INT4 seq_num);
// Writes what gathered deletes left unwritten; true when nothing was left or it was written.
bool spool_flush(T_IPC_SPOOL spool);
// Whether gathered deletes left something unwritten.
bool spool_unwritten(T_IPC_SPOOL spool);
// Writes what is unwritten and gives up the image: every later write of map records goes to the
// file at once, encoded from the records (what a spool does after a failed write).
void spool_write_direct(T_IPC_SPOOL spool);

}  // namespace qs::ipc::gmd

namespace qs::ipc {

// TipcConnGmdResend leaving out the spooled messages of these numbers (the caller sends them
// after the rest, in an order of its own).
bool conn_gmd_resend_except(T_IPC_CONN conn, const std::vector<T_INT4> &skip);

}  // namespace qs::ipc
