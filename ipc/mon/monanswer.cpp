// The client's answers to monitoring polls: one table row per poll (its call, its handler's
// name, the number of names it carries, the result and the function that fills it) and one
// handler that runs every row.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "mon_internal.h"

namespace {

using Builder = bool (*)(T_IPC_MSG result, T_IPC_CONN conn, const char *name);

// Counts by walking the list, the callback adding one through its argument. A null list counts as
// 0, which lets the callers pass on a lookup that found nothing.
T_INT4 list_count(T_CB_LIST list) {
  T_INT4 n = 0;
  if (list == nullptr) return 0;
  qs::ErrStateGuard keep;
  TutCbListTraverse(
      list,
      [](T_CB_LIST, T_CB, T_PTR arg) -> T_PTR {
        ++*static_cast<T_INT4 *>(arg);
        return nullptr;
      },
      &n);
  return n;
}

// The table's key is the type number itself cast to a pointer, not the address of a number. A type
// with no list of its own counts as 0.
T_INT4 type_list_count(T_HASH_TABLE by_type, T_INT4 type) {
  if (by_type == nullptr) return 0;
  T_INT4 key = type;
  return list_count(static_cast<T_CB_LIST>(qs::hash_find(by_type, reinterpret_cast<T_PTR>(static_cast<intptr_t>(key)))));
}

// Counts the callbacks that a callback type keeps for one object, or with a null object those tied
// to none. An unknown callback type or a missing list gives 0.
T_INT4 kept_count(T_INT4 cb_type, T_PTR object) {
  qs::ErrStateGuard keep;
  T_CB_TYPE type = TutCbTypeNumLookup(cb_type);
  T_CB_LIST list = nullptr;
  if (type == nullptr || !TutCbTypeGetCbList(type, object, &list)) return 0;
  return list_count(list);
}

// The option's value as text, "" when the option is unknown or has no text, so the result can be
// appended without a null check.
T_STR option_str(const char *name) {
  qs::ErrStateGuard keep;
  T_OPTION opt = TutOptionLookup(name);
  const char *value = opt != nullptr ? TutOptionValToStr(opt) : nullptr;
  return const_cast<T_STR>(value != nullptr ? value : "");
}

// The pointers borrow the characters of `names`, so `names` must stay unchanged until the append
// returns.
void append_strs(T_IPC_MSG msg, const std::vector<std::string> &names) {
  std::vector<T_STR> ptrs;
  for (const std::string &n : names) ptrs.push_back(const_cast<T_STR>(n.c_str()));
  static char none[] = "";
  // With no names the array still gets one element, so data() points at something real, while the
  // count passed below stays 0 and an empty array is sent.
  if (ptrs.empty()) ptrs.push_back(none);
  TipcMsgAppendStrArray(msg, ptrs.data(), static_cast<T_INT4>(names.size()));
}

// The order of the appends is the layout of the answer: its fields carry no tags, so moving or
// inserting one shifts all that follow. General_ex builds on this layout too.
bool general(T_IPC_MSG r, T_IPC_CONN conn, const char *) {
  T_STR ident = nullptr;
  TipcMonGetIdentStr(&ident);
  T_STRING node, user;
  node[0] = user[0] = '\0';
  TutGetNodeName(node);
  TutGetUserName(user);
  TipcMsgAppendStr(r, ident != nullptr ? ident : const_cast<T_STR>(""));
  TipcMsgAppendStr(r, node);
  TipcMsgAppendStr(r, user);
  TipcMsgAppendInt4(r, static_cast<T_INT4>(getpid()));
  TipcMsgAppendStr(r, option_str("project"));
  TipcMsgAppendStr(r, conn->unique_subject != nullptr ? conn->unique_subject : const_cast<T_STR>(""));
  TipcMsgAppendStr(r, const_cast<T_STR>(TutGetArch()));
  qs::ipc::mon::append_break_fields(r);
  TipcMsgAppendInt2(r, static_cast<T_INT2>(TutGetIntFormat()));
  TipcMsgAppendInt2(r, static_cast<T_INT2>(TutGetRealFormat()));
  TipcMsgAppendStr(r, conn->link != nullptr && conn->link->name != nullptr ? conn->link->name : const_cast<T_STR>(""));
  std::vector<std::string> subjects;
  T_INT4 count = 0;
  T_IPC_SRV_SUBJECT *sorted = nullptr;
  {
    qs::ErrStateGuard keep;
    sorted = TipcSrvSubjectSortSubscribe(&count);
  }
  // The names are copied into strings before the sorted array is freed on the next line.
  for (T_INT4 i = 0; sorted != nullptr && i < count; ++i) subjects.emplace_back(sorted[i]->name);
  if (sorted != nullptr) T_FREE(sorted, "sorted subscriptions");
  append_strs(r, subjects);
  return true;
}

// Runs general first, so the extended answer starts with exactly the fields of the plain one and
// the system details follow them.
bool general_ex(T_IPC_MSG r, T_IPC_CONN conn, const char *name) {
  general(r, conn, name);
  T_SYSTEM_INFO info{};
  TutGetSystemInfo(&info);
  auto s = [](const char *v) { return const_cast<T_STR>(v != nullptr ? v : ""); };
  TipcMsgAppendStr(r, s(info.arch_name));
  TipcMsgAppendStr(r, s(info.arch_description));
  TipcMsgAppendStr(r, s(info.os_name));
  TipcMsgAppendStr(r, s(info.os_description));
  TipcMsgAppendInt4(r, info.major_version);
  TipcMsgAppendInt4(r, info.minor_version);
  TipcMsgAppendStr(r, info.patch);
  return true;
}

bool time_answer(T_IPC_MSG r, T_IPC_CONN, const char *) {
  qs::ipc::mon::append_time_fields(r);
  return true;
}

bool buffer_answer(T_IPC_MSG r, T_IPC_CONN conn, const char *) {
  qs::ipc::mon::append_buffer_fields(r, conn);
  return true;
}

// True means the name is kept: TipcMonIgnoreHiddenSf returns T_FALSE for names beginning with "_".
bool hidden_filter(T_PTR key, T_PTR) { return TipcMonIgnoreHiddenSf(static_cast<T_STR>(key)); }

// The keys of a string-keyed table in ascending byte order, those beginning with "_" left out
// when `visible_only`.
std::vector<T_PTR> sorted_values(T_HASH_TABLE table, bool visible_only) {
  // Keys are copied to strings so that the sort compares their bytes and not their addresses. For
  // example "Zeta" comes before "_x", and "_x" before "alpha".
  std::vector<std::pair<std::string, T_PTR>> entries;
  if (table == nullptr) return {};
  qs::ErrStateGuard keep;
  TutHashTraverse(
      table,
      [](T_PTR key, T_PTR value, T_PTR arg) -> T_PTR {
        static_cast<std::vector<std::pair<std::string, T_PTR>> *>(arg)->emplace_back(static_cast<const char *>(key),
                                                                                     value);
        return nullptr;
      },
      &entries);
  std::sort(entries.begin(), entries.end());
  std::vector<T_PTR> out;
  for (const auto &[k, v] : entries)
    if (!visible_only || hidden_filter(const_cast<char *>(k.c_str()), v)) out.push_back(v);
  return out;
}

bool option_answer(T_IPC_MSG r, T_IPC_CONN, const char *name) { return qs::ipc::mon::append_options(r, name); }

// Appends one message type as a group of 15 fields: seven properties, four callback counts and
// four traffic counts. An "@" answer repeats the group, so three types give 45 fields after the
// leading unique subject.
void mt_group(T_IPC_MT mt, T_IPC_MSG r, T_IPC_CONN conn) {
  TipcMsgAppendStr(r, mt->name);
  TipcMsgAppendInt4(r, mt->num);
  TipcMsgAppendStr(r, mt->grammar_str != nullptr ? mt->grammar_str : const_cast<T_STR>(""));
  TipcMsgAppendInt4(r, mt->priority_known);
  TipcMsgAppendInt2(r, mt->priority);
  TipcMsgAppendInt4(r, mt->delivery_mode);
  TipcMsgAppendInt4(r, mt->user_prop);
  TipcMsgAppendInt4(r, type_list_count(conn->read_cbs_by_type, mt->num));
  TipcMsgAppendInt4(r, type_list_count(conn->write_cbs_by_type, mt->num));
  TipcMsgAppendInt4(r, qs::ipc::conn_process_type_cb_count(conn, mt->num));
  TipcMsgAppendInt4(r, type_list_count(conn->queue_cbs_by_type, mt->num));
  // Starts at zero, so a type without counted traffic reports four zeros. The record is copied
  // under the process lock and appended after the lock is released.
  T_IPC_MSG_TRAFFIC_STRUCT t{};
  {
    qs::ProcessLock lock;
    if (const T_IPC_MSG_TRAFFIC_STRUCT *found = qs::ipc::mon::type_traffic(mt->num)) t = *found;
  }
  qs::ipc::mon::append_traffic_fields(r, t);
}

// "@" lists the types whose names do not begin with "_", but such a type is still answered when
// asked for by its exact name. An unknown name returns false, and then no answer is sent.
bool msg_type_answer(T_IPC_MSG r, T_IPC_CONN conn, const char *name) {
  if (strcmp(name, "@") == 0) {
    for (T_PTR mt : sorted_values(TipcGetMtNameTable(), true)) mt_group(static_cast<T_IPC_MT>(mt), r, conn);
    return true;
  }
  qs::ErrStateGuard keep;
  T_IPC_MT mt = TipcMtLookup(name);
  if (mt == nullptr) return false;
  mt_group(mt, r, conn);
  return true;
}

// Five counts come from the connection's own lists. The last three are looked up by callback type,
// the server create and destroy ones under a null object instead of the connection.
bool cb_answer(T_IPC_MSG r, T_IPC_CONN conn, const char *) {
  TipcMsgAppendInt4(r, list_count(conn->global_read_cbs));
  TipcMsgAppendInt4(r, list_count(conn->global_write_cbs));
  TipcMsgAppendInt4(r, list_count(conn->global_process_cbs));
  TipcMsgAppendInt4(r, list_count(conn->global_queue_cbs));
  TipcMsgAppendInt4(r, list_count(conn->default_cbs));
  TipcMsgAppendInt4(r, kept_count(T_CB_TYPE_CONN_ERROR, conn));
  TipcMsgAppendInt4(r, kept_count(T_CB_TYPE_SRV_CREATE, nullptr));
  TipcMsgAppendInt4(r, kept_count(T_CB_TYPE_SRV_DESTROY, nullptr));
  return true;
}

bool traffic_answer(T_IPC_MSG r, T_IPC_CONN conn, const char *) {
  // A connection without a traffic record answers with four zeros.
  T_IPC_MSG_TRAFFIC_STRUCT t{};
  if (conn->msg_traffic != nullptr) t = *conn->msg_traffic;
  qs::ipc::mon::append_traffic_fields(r, t);
  return true;
}

bool subject_answer(T_IPC_MSG r, T_IPC_CONN, const char *name) {
  std::vector<qs::ipc::mon::SubjectTraffic> subjects;
  {
    qs::ProcessLock lock;
    // The records are returned by value, so the lock is needed only for this call and not while
    // the message is filled.
    subjects = qs::ipc::mon::subject_traffic(strcmp(name, "@") == 0 ? nullptr : name);
  }
  // A named subject with no record gets no answer, whereas "@" with no records still sends one,
  // holding only the unique subject.
  if (subjects.empty() && strcmp(name, "@") != 0) return false;
  for (const auto &s : subjects) {
    TipcMsgAppendStr(r, const_cast<T_STR>(s.name.c_str()));
    qs::ipc::mon::append_traffic_fields(r, s.counts);
  }
  return true;
}

// `fields` is the exact number of strings the call must carry. Only rows with 2 give their builder
// a name; with 1 the name is null, so such a builder must not read it.
struct AnswerRow {
  T_INT4 call;
  const char *handler;
  T_INT4 fields;
  T_INT4 result;
  Builder build;
};

// A row's position matters: entry<I> runs kRows[I] and answers_create registers kEntries[i] for
// the call of row i. A new row therefore needs a new entry at the same position.
constexpr AnswerRow kRows[] = {
    {T_MT_MON_CLIENT_GENERAL_POLL_CALL, "ipcCbMonProcessClientGeneralPollCall", 1, T_MT_MON_CLIENT_GENERAL_POLL_RESULT,
     general},
    {T_MT_MON_CLIENT_GENERAL_POLL_EX_CALL, "ipcCbMonProcessClientGeneralPollExCall", 1,
     T_MT_MON_CLIENT_GENERAL_POLL_EX_RESULT, general_ex},
    {T_MT_MON_CLIENT_TIME_POLL_CALL, "ipcCbMonProcessClientTimePollCall", 1, T_MT_MON_CLIENT_TIME_POLL_RESULT,
     time_answer},
    {T_MT_MON_CLIENT_BUFFER_POLL_CALL, "ipcCbMonProcessClientBufferPollCall", 1, T_MT_MON_CLIENT_BUFFER_POLL_RESULT,
     buffer_answer},
    {T_MT_MON_CLIENT_OPTION_POLL_CALL, "ipcCbMonProcessClientOptionPollCall", 2, T_MT_MON_CLIENT_OPTION_POLL_RESULT,
     option_answer},
    {T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL, "ipcCbMonProcessClientMsgTypePollCall", 2,
     T_MT_MON_CLIENT_MSG_TYPE_POLL_RESULT, msg_type_answer},
    {T_MT_MON_CLIENT_CB_POLL_CALL, "ipcCbMonProcessClientCbPollCall", 1, T_MT_MON_CLIENT_CB_POLL_RESULT, cb_answer},
    {T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL, "ipcCbMonProcessClientMsgTrafficPollCall", 1,
     T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_RESULT, traffic_answer},
    {T_MT_MON_CLIENT_SUBJECT_POLL_CALL, "ipcCbMonProcessClientSubjectPollCall", 2, T_MT_MON_CLIENT_SUBJECT_POLL_RESULT,
     subject_answer},
};

// Runs one poll: parses the call against its row, starts the result, lets the row's builder fill
// it and sends it to the call's sender.
void answer(const AnswerRow &row, T_IPC_CONN conn, T_CB_DATA data) {
  T_IPC_MSG call = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_STR names[2] = {nullptr, nullptr};
  T_INT4 count = 0;
  bool parsed = false;
  {
    qs::ErrStateGuard keep;
    // The count must match exactly, and the loop stops at the first field that is not a string.
    // With two fields names[1] is the name asked for; with one it stays null.
    parsed = TipcMsgGetNumFields(call, &count) && count == row.fields && TipcMsgSetCurrent(call, 0);
    for (T_INT4 i = 0; parsed && i < row.fields; ++i) parsed = TipcMsgNextStr(call, &names[i]) && names[i] != nullptr;
  }
  if (!parsed) {
    TutWarning("%s: could not parse msg.\n", row.handler);
    TipcMsgPrint(call, TutOut);
    return;
  }
  T_IPC_MSG result = qs::ipc::mon::new_msg(row.result);
  if (result == nullptr) return;
  T_STR unique = TipcSubjectGetUnique();
  // The unique subject leads each result, so builders append only what comes after it.
  TipcMsgAppendStr(result, unique != nullptr ? unique : const_cast<T_STR>(""));
  // False means there is nothing to report under that name: the half-built result is dropped and
  // the poller gets no reply.
  if (!row.build(result, conn, names[1])) {
    TipcMsgDestroy(result);
    return;
  }
  T_STR sender = nullptr, sender_server = nullptr;
  TipcMsgGetSender(call, &sender);
  TipcMsgGetSenderServer(call, &sender_server);
  // The result is handed over here and destroyed by the send, so it must not be used afterwards.
  qs::ipc::mon::send_to_monitor(result, sender != nullptr ? sender : "", sender_server);
}

// Makes a separate callback function for each row, with the row number fixed at compile time. That
// is why the callbacks are created with a null argument.
template <int I>
void entry(T_PTR conn, T_CB_DATA data, T_PTR) {
  answer(kRows[I], static_cast<T_IPC_CONN>(conn), data);
}

constexpr T_CB_FUNC kEntries[] = {entry<0>, entry<1>, entry<2>, entry<3>, entry<4>,
                                  entry<5>, entry<6>, entry<7>, entry<8>};
// Stops the build when a row is added without its entry, or the reverse. It compares only the
// lengths.
static_assert(std::size(kEntries) == std::size(kRows));

}  // namespace

namespace qs::ipc::mon {

namespace {

// Goes through unsigned types to cut off the upper half: 0x7F0180000010 becomes 0x80000010, sent
// as -2147483632.
T_INT4 low32(intptr_t v) { return static_cast<T_INT4>(static_cast<uint32_t>(static_cast<uintptr_t>(v))); }

}  // namespace

void append_traffic_fields(T_IPC_MSG msg, const T_IPC_MSG_TRAFFIC_STRUCT &t) {
  TipcMsgAppendInt4(msg, t.total_msg_send);
  TipcMsgAppendInt4(msg, t.total_msg_recv);
  TipcMsgAppendInt4(msg, t.total_byte_send);
  TipcMsgAppendInt4(msg, t.total_byte_recv);
}

void append_break_fields(T_IPC_MSG msg) {
  // sbrk(0) reports the current break without moving it.
  auto brk = reinterpret_cast<intptr_t>(sbrk(0));
  TipcMsgAppendInt4(msg, low32(brk));
  TipcMsgAppendInt4(msg, low32(brk - reinterpret_cast<intptr_t>(TutGetInitialSbrk())));
}

// Follows the same rule as the message types: "@" leaves out names beginning with "_", a direct
// lookup does not. `name` must not be null, as it is compared at once.
bool append_options(T_IPC_MSG msg, const char *name) {
  if (strcmp(name, "@") == 0) {
    for (T_PTR opt : sorted_values(TutGetOptionTable(), true)) TipcMonOptionTf(static_cast<T_OPTION>(opt), msg);
    return true;
  }
  qs::ErrStateGuard keep;
  T_OPTION opt = TutOptionLookup(name);
  if (opt == nullptr) return false;
  TipcMonOptionTf(opt, msg);
  return true;
}

void answers_create(T_IPC_CONN conn, void (*keep)(T_CB cb)) {
  qs::ErrStateGuard guard;
  for (size_t i = 0; i < std::size(kRows); ++i)
    keep(TipcConnProcessCbCreate(conn, TipcMtLookupByNum(kRows[i].call), kEntries[i], nullptr));
}

}  // namespace qs::ipc::mon

extern "C" {

// Appends one option as a group of five fields: name, type, value, required flag and legal values.
// The return value is null in each case and says nothing about success.
T_PTR TipcMonOptionTf(T_OPTION option, T_IPC_MSG msg) {
  if (option == nullptr || msg == nullptr) return nullptr;
  TipcMsgAppendStr(msg, option->name);
  TipcMsgAppendInt2(msg, static_cast<T_INT2>(option->type));
  const char *text = TutOptionValToStr(option);
  TipcMsgAppendStr(msg, const_cast<T_STR>(text != nullptr ? text : ""));
  TipcMsgAppendInt4(msg, option->required);
  std::vector<std::string> legal;
  if (option->legal_values != nullptr) {
    qs::ErrStateGuard keep;
    TutHashTraverse(
        option->legal_values,
        [](T_PTR key, T_PTR, T_PTR arg) -> T_PTR {
          static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<const char *>(key));
          return nullptr;
        },
        &legal);
    // A hash table has no useful order, so the values are sorted to make the answer the same each
    // time. An option without legal values sends an empty array.
    std::sort(legal.begin(), legal.end());
  }
  append_strs(msg, legal);
  return nullptr;
}

// "_x" gives T_FALSE; "x", an empty name and a null name give T_TRUE.
T_BOOL TipcMonIgnoreHiddenSf(T_STR name) { return name != nullptr && name[0] == '_' ? T_FALSE : T_TRUE; }

}  // extern "C"
