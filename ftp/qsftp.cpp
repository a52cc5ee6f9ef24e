// qsftp: sends files to the file-transfer receivers of a list of nodes and prints, per file and
// node, whether the file arrived.  Exit status: 0 when every file reached every node, 1 when one
// did not, 2 on an argument error.
//
//   qsftp ftp_files=<file1,file2,...> ftp_nodes=<node1,node2,...> ftp_dest=<dir> [timeout=<s>]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qsovm.h"

namespace {

// One piece of a list argument: a file (with its status table) or a node.
struct T_FTP_ITEM {
  // Heap copy of the piece, made by TutStrDup. The item owns it until FtpStringListAryDestroy
  // frees it.
  T_STR str;
  // Null except for a file item during its own pass of main's file loop, which creates the table,
  // reads it and destroys it. FtpStringListAryDestroy never looks at it.
  T_OVM_FTP_STATUS status_table;
};

void Usage() {
  TutOut(
      "Usage: qsftp ftp_files=<file1,file2,...> ftp_nodes=<node1,node2,...> ftp_dest=<dest directory> "
      "[timeout=<seconds>]\n");
}

// Splits the text at commas and skips empty pieces, so "a,,b," gives a and b; blanks are kept as
// part of a piece. Null means that there is no piece at all, and only null text also sets the
// error number. A list that is returned must go to FtpStringListAryDestroy.
T_PTR_ARY FtpStringListAryCreate(const char *text) {
  if (text == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return nullptr;
  }
  T_PTR_ARY list = TutPtrAryCreate(200);
  T_ASSERT(list != nullptr);
  std::string s = text;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    // The end of the text closes the last piece. If npos stayed here, comma + 1 would wrap to 0
    // and the scan would start over.
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) {
      auto item = static_cast<T_FTP_ITEM *>(T_CALLOC(sizeof(T_FTP_ITEM), "ftp item"));
      item->str = TutStrDup(s.substr(at, comma - at).c_str());
      item->status_table = nullptr;
      TutPtrAryAppend(list, item, nullptr);
    }
    at = comma + 1;
  }
  // The caller takes null as "nothing to free", so the empty array has to go here.
  if (T_GPA_COUNT(list) == 0) {
    TutPtrAryDestroy(list, nullptr, nullptr);
    return nullptr;
  }
  return list;
}

T_BOOL FtpStringListAryDestroy(T_PTR_ARY list) {
  if (list == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return T_FALSE;
  }
  for (T_INT4 i = 0; i < T_GPA_COUNT(list); ++i) {
    auto item = static_cast<T_FTP_ITEM *>(T_GPA_ITEM(list, i));
    // The text goes before its item, because the only pointer to it lives in the item.
    T_FREE(item->str, "ftp item text");
    T_FREE(item, "ftp item");
  }
  TutPtrAryDestroy(list, nullptr, nullptr);
  return T_TRUE;
}

// Leaves the process with status 2 on a bad argument. This happens before TovInit, so there is no
// kit to shut down at that point.
T_INT4 FtpInit(int argc, char **argv, T_REAL8 *timeout) {
  // All arguments are stored before any key is looked up, so their order is free, and a malformed
  // one is reported ahead of a missing key.
  for (int i = 1; i < argc; ++i) {
    if (!TovEnvPut(argv[i])) {
      TutOut("Error: \"%s\" is not in the form of <keyword>=<value>.\n", argv[i]);
      std::exit(2);
    }
  }
  // The first missing key ends the run, so a call without arguments names ftp_dest only.
  for (const char *key : {"ftp_dest", "ftp_nodes", "ftp_files"}) {
    if (TovEnvGet(key) == nullptr) {
      TutOut("Error: %s has not been specified in the command line.\n", key);
      Usage();
      std::exit(2);
    }
  }
  *timeout = 30.0;
  if (const char *t = TovEnvGet("timeout"); t != nullptr) {
    // Text such as "abc" converts nothing; the run then goes on with the default instead of
    // ending.
    if (std::sscanf(t, "%lf", timeout) != 1) {
      TutWarning("Unable to decode timeout option. Using 30 seconds as default.\n");
      *timeout = 30.0;
    }
  }
  // Both options are created before the setopt lines below give them values, and those values are
  // set before TovInit gets a name pattern that refers to one of them.
  T_OPTION send_name = TutOptionCreate("qsftp_subject_name", T_OPT_TYPE_STRING);
  T_ASSERT(send_name != nullptr);
  T_OPTION recv_name = TutOptionCreate("qsftpd_subject_name", T_OPT_TYPE_STRING);
  T_ASSERT(recv_name != nullptr);
  (void)send_name;
  (void)recv_name;
  TutCommandParseStr("setopt qsftpd_subject_name ftprecv");
  TutCommandParseStr("setopt qsftp_subject_name ftpsend");
  TutCommandParseStr("setopt monitor_scope /...");
  return TovInit("qsftp", "%OPT qsftp_subject_name%-%INSTANCE%");
}

}  // namespace

int main(int argc, char **argv) {
  T_REAL8 timeout = 30.0;
  FtpInit(argc, argv, &timeout);
  std::string receiver = "ftprecv";
  {
    // Read after FtpInit, so a value that the kit's start gave the option wins over the built-in
    // name.
    const char *value = nullptr;
    T_OPTION o = TutOptionLookup("qsftpd_subject_name");
    if (o != nullptr && TutOptionGetStr(o, &value) && value != nullptr) receiver = value;
  }
  // The kit is up from here on, so each early return below calls TovTerm and frees the lists made
  // so far.
  T_PTR_ARY files = FtpStringListAryCreate(TovEnvGet("ftp_files"));
  if (files == nullptr) {
    TutOut("No files were found in the ftp_files parameter.\n");
    TovTerm();
    return 2;
  }
  T_PTR_ARY nodes = FtpStringListAryCreate(TovEnvGet("ftp_nodes"));
  if (nodes == nullptr) {
    TutOut("No nodes were found in the ftp_nodes parameter.\n");
    FtpStringListAryDestroy(files);
    TovTerm();
    return 2;
  }
  const char *dest = TovEnvGet("ftp_dest");
  bool any_failed = false;
  for (T_INT4 f = 0; f < T_GPA_COUNT(files); ++f) {
    auto file = static_cast<T_FTP_ITEM *>(T_GPA_ITEM(files, f));
    // Each file gets a fresh table holding every node, so one file's results cannot leak into the
    // next.
    file->status_table = TovFtpStatusCreate();
    T_ASSERT(file->status_table != nullptr);
    for (T_INT4 n = 0; n < T_GPA_COUNT(nodes); ++n) {
      T_BOOL added = TovFtpStatusAddNode(file->status_table, static_cast<T_FTP_ITEM *>(T_GPA_ITEM(nodes, n))->str);
      T_ASSERT(added);
      (void)added;
    }
    // One call covers all nodes; the outcome is taken per node from the table below, not from the
    // return value.
    TovFtpSend(file->str, file->status_table, timeout, dest, receiver.c_str());
    TutOut("File: %s\n", file->str);
    for (T_INT4 n = 0; n < T_GPA_COUNT(nodes); ++n) {
      const char *node = static_cast<T_FTP_ITEM *>(T_GPA_ITEM(nodes, n))->str;
      T_INT4 success = 0;
      T_BOOL found = TovFtpGetNodeStatus(file->status_table, node, &success);
      T_ASSERT(found);
      (void)found;
      TutOut("\t%s: ", node);
      TutOut(success == 0 ? "Failed\n" : "Succedded\n");
      // Stays true once set, while the remaining nodes and files are still handled.
      any_failed = any_failed || success == 0;
    }
    TovFtpStatusRemoveNode(file->status_table);
    TovFtpStatusDestroy(file->status_table);
    file->status_table = nullptr;
    TutOut("\n");
  }
  TovTerm();
  FtpStringListAryDestroy(files);
  FtpStringListAryDestroy(nodes);
  // A file that did not reach every node fails the run (the warnings above name each cause).
  return any_failed ? 1 : 0;
}
