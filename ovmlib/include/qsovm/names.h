/* Process names and their resolution.  A kit process name is "ov_", an application, "://", a
 * host with an optional "." and domain, "/" and a resource; it is the process's unique subject
 * (relative, so the server lists it after the default subject prefix).  Resolution asks the
 * server for every subject name (the subject-names poll), keeps those that a mask matches
 * anywhere in the subject hierarchy and returns them as T_OVM_MASK records. */
#ifndef QSOVM_NAMES_H
#define QSOVM_NAMES_H

#include "qsipc.h"

T_EXTERN_C_BEGIN

/* Names are built to at most this many characters; each field of a record holds one more. */
#define T_OVM_NAME_LEN 62
#define T_OVM_FIELD_SIZE 63

/* A name record (315 bytes): the full name as the server listed it, then its application, host,
 * domain and resource (empty when the name is no process name), each NUL-padded. */
typedef struct T_OVM_MASK_STRUCT {
  char name[T_OVM_FIELD_SIZE];
  char application[T_OVM_FIELD_SIZE];
  char host[T_OVM_FIELD_SIZE];
  char domain[T_OVM_FIELD_SIZE];
  char resource[T_OVM_FIELD_SIZE];
} T_OVM_MASK_STRUCT, T_OVM_MASK;

/* This process's name from the node name and the option domains, into out (63 bytes); 0, or 8
 * (error 3 for a NULL argument). */
T_INT4 TovBuildUniqueSubject(T_STR out, T_CONST_STR application, T_CONST_STR resource);
/* The same name for the monitoring identity; out, or NULL. */
T_STR TovSetIdentStr(T_STR out, T_CONST_STR application, T_CONST_STR resource);
/* "ov_" application "://" text into out (63 bytes); error 3 for NULL. */
T_BOOL TovBuildSubject(T_STR out, T_CONST_STR application, T_CONST_STR text);
/* A new 63-byte mask (freed with T_FREE) in which every NULL part is "*". */
T_STR TovBuildResolveMask(T_CONST_STR application, T_CONST_STR host, T_CONST_STR domain, T_CONST_STR resource);
/* Parses a name as the server lists it; the parts point into process-wide buffers that the
 * next parse overwrites.  A name without a domain whose resource holds a "." does not parse. */
T_BOOL TovExtractMask(T_CONST_STR name, T_STR *application, T_STR *host, T_STR *domain, T_STR *resource);
T_STR TovExtractAppl(T_CONST_STR name);
T_STR TovExtractHost(T_CONST_STR name);
T_STR TovExtractDomain(T_CONST_STR name);
T_STR TovExtractResource(T_CONST_STR name);
T_STR TovExtractSubjectName(T_OVM_MASK *record);
/* The resolution result (the caller destroys it): int4 count, then count binary T_OVM_MASK
 * records in the server's order; NULL when the poll fails or no answer comes within
 * ovm_resolve_timeout seconds. */
T_IPC_MSG TovResolve(T_CONST_STR mask);
/* Resolves the mask and sends a message built from the field list (as TipcSrvMsgWrite, ended
 * by 0) to the first name found; FALSE when nothing matched. */
T_BOOL TovSrvMsgWriteToOne(T_CONST_STR mask, T_IPC_MT mt, T_BOOL check, ...);
/* This node's name, with "." and the value of domains when that has one. */
T_STR TovGetNodeName(void);
/* Wildcard comparison without regard to case: "?" one character, "*" any run. */
T_BOOL ovDoesItMatchPattern(T_CONST_STR pattern, T_CONST_STR text);

/* The parts below are the building blocks of the calls above, exported for the kit's other
 * modules and for programs that filter names themselves. */
/* The name builder: writes into a process-wide 63-byte buffer and returns it. */
T_STR ovBuildUniqueDatagroupName(T_CONST_STR application, T_CONST_STR host, T_CONST_STR domain,
                                 T_CONST_STR resource, T_CONST_STR prefix, T_CONST_STR separator,
                                 T_CONST_STR domain_separator, T_CONST_STR resource_separator, T_BOOL wildcard);
/* A new T_OVM_MASK record (T_FREE) for a listed name; NULL for NULL. */
T_OVM_MASK *ovBuildResolveMaskDG(T_CONST_STR name);
/* Keeps the names of a subject-names poll result that the mask matches. */
T_BOOL ovMsgDgNamesFilter(T_IPC_MSG poll_result, T_CONST_STR mask);

T_EXTERN_C_END

#endif
