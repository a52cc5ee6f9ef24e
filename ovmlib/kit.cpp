// Kit start and stop: message types, options, command files, the kit unique subject, project
// and monitoring scope, the server session and the peer-connection answerer.
#include <cstring>

#include "ovm_internal.h"

namespace {

// Starts, forks and stops the kit inside a process. TovInit registers message types, has the
// command files parsed, saves two options before replacing their values, opens the server session
// and hooks the two peer-negotiation callbacks. The save options and their values are the state it
// shares with TovTerm, which ends the session first and then puts the old values back. TovFork
// runs both in the child so that it gets a name and session of its own.
struct TypeRow {
  T_INT4 number;
  const char *name;
};

// The file-transfer types in the order they are registered.
const TypeRow kFtpTypes[] = {
    {T_MT_OVM_QSFTP_BEGIN, "ovm_qsftp_begin"},
    {T_MT_OVM_QSFTP_BEGIN_ACK, "ovm_qsftp_begin_ack"},
    {T_MT_OVM_QSFTP_DATA, "ovm_qsftp_data"},
    {T_MT_OVM_QSFTP_DATA_ACK, "ovm_qsftp_data_ack"},
    {T_MT_OVM_QSFTP_END, "ovm_qsftp_end"},
    {T_MT_OVM_QSFTP_END_ACK, "ovm_qsftp_end_ack"},
    {T_MT_OVM_QSFTP_COMMAND, "ovm_qsftp_command"},
    {T_MT_OVM_QSFTP_COMMAND_ACK, "ovm_qsftp_command_ack"},
    {T_MT_OVM_QSFTP_SPACE_QRY, "ovm_qsftp_space_qry"},
    {T_MT_OVM_QSFTP_SPACE_QRY_ACK, "ovm_qsftp_space_qry_ack"},
    {T_MT_OVM_QSFTP_COMMAND_RESP, "ovm_qsftp_command_resp"},
};

// The types TovTerm destroys, in its order.
const T_INT4 kTermOrder[] = {15, 16, 4, 5, 6, 14, 7, 8, 9, 10, 11, 12, 13};

// Created as string options before the command files are parsed, so that those files can set them.
// The two save options hold what TovInit displaces; the last two are read by TovConnAccept.
const char *const kKitOptions[] = {"domains", "datagroup_save", "application_save", "ov_server_tcp_port",
                                   "ov_unix_local_name"};

// Lets a caller set the error number and leave in one return statement.
T_INT4 fail_with(T_INT4 err) {
  TutErrNumSet(err);
  return T_OVM_FAILED;
}

// Stores a value in a save option; 0, or the kit error number.
T_INT4 save(const char *option, const char *value) {
  T_OPTION o = TutOptionLookup(option);
  if (o == nullptr) return T_ERR_OVM_NO_OPTION;
  return TutOptionSetStr(o, value) ? 0 : T_ERR_OVM_OPTION_SET;
}

// Parses the file when it exists.
void parse_if_exists(const std::string &dir, const std::string &name) {
  std::string path = qs::build_file_name(dir.c_str(), name.c_str(), ".cm");
  qs::ErrStateGuard keep;
  if (TutFileExists(path.c_str())) TutCommandParseFile(path.c_str());
}

// Puts a saved option's value back into its option and destroys the save option.
T_INT4 restore(const char *save_name, const char *option) {
  T_OPTION saved = TutOptionLookup(save_name);
  if (saved == nullptr) return fail_with(T_ERR_OVM_NO_OPTION);
  std::string value;
  // A save option without a value means nothing was displaced, so the option itself is left alone
  // and only the save option goes.
  if (qs::ovm::option_text(save_name, &value) == qs::ovm::Opt::kValue) {
    if (TutOptionLookup(option) == nullptr) return fail_with(T_ERR_OVM_NO_OPTION);
    if (!qs::ovm::option_set_text(option, value.c_str())) return fail_with(T_ERR_OVM_OPTION_SET);
  }
  TutOptionDestroy(saved);
  return 0;
}

}  // namespace

extern "C" {

// Creates the options first, then parses the files from general to specific. For the name "calc"
// the order is orvendal.cm and calc.cm under QSHOME/standard, then the same two under HOME, so a
// user's setting comes after the installation's. Files that do not exist are skipped.
T_BOOL TovCommandParseStdFiles(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string expanded = qs::ovm::expand_name(name);
  for (const char *option : kKitOptions) {
    // An option left from an earlier call is accepted, which lets TovInit and TovGetNodeName both
    // come through here. Another failure is printed and the loop goes on.
    if (TutOptionCreate(option, T_OPT_TYPE_STRING) == nullptr && TutErrNumGet() != T_ERR_ALREADY_EXISTS)
      TutOut("Error: Unable to create \"%s\" option.\n", option);
  }
  // The hidden bound of a transaction's wait.
  if (TutOptionLookup("_ovm_transact_timeout") == nullptr)
    if (T_OPTION wait = TutOptionCreate("_ovm_transact_timeout", T_OPT_TYPE_NUMERIC); wait != nullptr)
      TutOptionSetNum(wait, 60.0);
  // Must come before the files are parsed, for the same reason as the options above.
  qs::ovm::ftp_options_create();
  const char *qshome = std::getenv("QSHOME");
  const char *home = std::getenv("HOME");
  if (qshome != nullptr && *qshome != '\0') {
    std::string standard = qs::build_file_name(qshome, "standard", nullptr);
    parse_if_exists(standard, "orvendal");
    parse_if_exists(standard, expanded);
  }
  if (home != nullptr && *home != '\0') {
    parse_if_exists(home, "orvendal");
    parse_if_exists(home, expanded);
  }
  return T_TRUE;
}

// Returns T_OVM_OK, T_OVM_DENIED or T_OVM_FAILED. The option work comes before the session is
// opened, because the session is opened under the unique subject and project set here.
T_INT4 TovInit(T_CONST_STR name, T_CONST_STR resource_template) {
  if (name == nullptr || resource_template == nullptr) return fail_with(T_ERR_NULL_PTR);
  const std::string app = qs::ovm::expand_name(name);
  const std::string resource = qs::ovm::expand_name(resource_template);

  for (const TypeRow &row : kFtpTypes)
    if (TipcMtCreate(row.name, row.number, "verbose") == nullptr) return T_OVM_FAILED;
  // Has to precede the save steps below, since it creates datagroup_save and application_save.
  if (!TovCommandParseStdFiles(name)) return T_OVM_FAILED;

  // The kit unique subject, unless the program set one of its own form.
  std::string unique;
  switch (qs::ovm::option_text("unique_datagroup", &unique)) {
    case qs::ovm::Opt::kMissing: return fail_with(T_ERR_OVM_NO_OPTION);
    case qs::ovm::Opt::kError: return fail_with(T_ERR_OVM_OPTION_READ);
    default: break;
  }
  // An empty subject or one beginning with "_" is replaced by a built one; a subject such as
  // "myapp" is kept, and then nothing is saved either.
  if (unique.empty() || unique[0] == '_') {
    if (TutOptionLookup("datagroup_save") == nullptr) return fail_with(T_ERR_OVM_NO_OPTION);
    // An empty subject is not saved, so restore later finds no value to write back.
    if (!unique.empty())
      if (T_INT4 err = save("datagroup_save", unique.c_str()); err != 0) return fail_with(err);
    char subject[T_OVM_FIELD_SIZE];
    if (TovBuildUniqueSubject(subject, app.c_str(), resource.c_str()) != 0) return T_OVM_FAILED;
    if (!qs::ovm::option_set_text("unique_datagroup", subject)) return fail_with(T_ERR_OVM_OPTION_SET);
  }

  // The project the kit works in.
  std::string project;
  switch (qs::ovm::option_text("application", &project)) {
    case qs::ovm::Opt::kMissing: return fail_with(T_ERR_OVM_NO_OPTION);
    case qs::ovm::Opt::kError: return fail_with(T_ERR_OVM_OPTION_READ);
    default: break;
  }
  // With no project set, both application and application_save stay untouched.
  if (!project.empty()) {
    if (T_INT4 err = save("application_save", project.c_str()); err != 0) return fail_with(err);
    // A project that already is the kit's stays as it is (a connected session keeps its
    // project read-only).
    if (project != "orvendal" && !qs::ovm::option_set_text("application", "orvendal"))
      return fail_with(T_ERR_OVM_OPTION_SET);
  }

  if (TutOptionLookup("monitor_scope") == nullptr) return fail_with(T_ERR_OVM_NO_OPTION);
  if (!qs::option_parse_text(TutOptionLookup("monitor_scope"), "/...")) return fail_with(T_ERR_OVM_OPTION_READ);

  T_INT4 result = T_OVM_OK;
  if (TipcSrvCreate(T_IPC_SRV_CONN_FULL)) {
    char ident[T_OVM_FIELD_SIZE];
    // The monitoring identity is set only when this call opened the session.
    if (TovSetIdentStr(ident, app.c_str(), resource.c_str()) != nullptr) TipcMonSetIdentStr(ident);
  } else {
    T_INT4 err = TutErrNumGet();
    // Error 503 counts as success and 504 as a denial. In each case the callbacks below are still
    // registered, and this result is returned at the end.
    result = err == 503 ? T_OVM_OK : err == 504 ? T_OVM_DENIED : T_OVM_FAILED;
  }

  T_IPC_MT request = TipcMtCreate("client_protocols", T_MT_OVM_CLIENT_PROTOCOLS, "str int4 str");
  if (request == nullptr) return T_OVM_FAILED;
  // The argument starts as null, which makes the callback refuse requests until
  // TovConnCreateServer puts an accept record there.
  T_CB cb = TipcSrvProcessCbCreate(request, qs::ovm::cb_client_protocols, nullptr);
  if (cb == nullptr && TutErrNumGet() != T_ERR_ALREADY_EXISTS) return T_OVM_FAILED;
  // On a repeated start the callback already exists and creation yields null, so the existing one
  // is looked up; otherwise TovConnCreateServer would find none.
  qs::ovm::set_request_cb(cb != nullptr ? cb : TipcSrvProcessCbLookup(request, qs::ovm::cb_client_protocols, nullptr));
  T_IPC_MT reply = TipcMtCreate("protocol_reply", T_MT_OVM_PROTOCOL_REPLY, "int4 str int4");
  if (reply == nullptr) return T_OVM_FAILED;
  if (TipcSrvProcessCbCreate(reply, qs::ovm::cb_protocol_reply, nullptr) == nullptr &&
      TutErrNumGet() != T_ERR_ALREADY_EXISTS)
    return T_OVM_FAILED;
  return result;
}

T_INT4 TovTerm(void) {
  // The outcome is kept for the last line so that a failure here does not stop the rest of the
  // cleanup.
  const bool destroyed = TipcSrvDestroy(T_IPC_SRV_CONN_NONE) != T_FALSE;
  // Forgotten before its message type is destroyed, so that no accept record can attach to it or
  // reset its argument afterwards.
  qs::ovm::set_request_cb(nullptr);
  for (T_INT4 number : kTermOrder) {
    qs::ErrStateGuard keep;
    if (T_IPC_MT mt = TipcMtLookupByNum(number); mt != nullptr) TipcMtDestroy(mt);
  }
  // Done after the session has ended, since a connected session keeps its project read-only.
  if (T_INT4 r = restore("application_save", "application"); r != 0) return r;
  if (T_INT4 r = restore("datagroup_save", "unique_datagroup"); r != 0) return r;
  return destroyed ? T_OVM_OK : T_OVM_FAILED;
}

T_INT4 TovFork(T_CONST_STR name, T_CONST_STR resource_template) {
  T_INT4 pid = TipcSrvFork(nullptr);
  // The parent gets the child's process id, or the failure value, and keeps its kit as it is; only
  // the child goes on.
  if (pid != 0) return pid;
  TovTerm();
  // Without this the child could still hold the parent's built subject, which does not begin with
  // "_", and TovInit would keep it instead of building a new one.
  if (!qs::ovm::option_set_text("unique_datagroup", "")) TutErrNumSet(T_ERR_OVM_OPTION_SET);
  TovInit(name, resource_template);
  return 0;
}

}  // extern "C"
