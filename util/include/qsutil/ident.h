/* Process identity and small conversions: CPU time, user and node names, the system
 * description, the process-wide pseudo-random numbers, identifier and slot-name checks,
 * value-type masks, string-to-value conversions and the keyword store. */
#ifndef QSUTIL_IDENT_H
#define QSUTIL_IDENT_H

#include "qsutil/types.h"
#include "qsutil/callback.h"

T_EXTERN_C_BEGIN

/* Bits of a value-type mask; masks are below T_TYPE_MASK_LIMIT. */
#define T_TYPE_BOOLEAN 0x1
#define T_TYPE_ENUM 0x2
#define T_TYPE_NUMERIC 0x4
#define T_TYPE_STRING 0x8
#define T_TYPE_ANY_VALUE 0x3ff
#define T_TYPE_SLOT 0x800
#define T_TYPE_MASK_LIMIT 16384

#define T_SYSTEM_PATCH_SIZE 256

/* What monitoring answers report about the system. */
typedef struct T_SYSTEM_INFO_STRUCT {
  const char *arch_name;
  const char *arch_description;
  const char *os_name;
  const char *os_description;
  T_INT4 major_version;
  T_INT4 minor_version;
  char patch[T_SYSTEM_PATCH_SIZE];
} T_SYSTEM_INFO_STRUCT, T_SYSTEM_INFO;

/* CPU time of the process itself, user plus system, in milliseconds. */
T_INT4 TutGetCpuTime(void);
/* The login name into name (a T_STRING, 256 bytes): QSPURIFYTEST with MY_NAME, else the password
 * database, replaced by QS_FORCE_USER_NAME when that is set.  An overridden name is what the
 * environment claims; nothing may take it as proof of who runs the process. */
char *TutGetUserName(char *name);
/* The node name into name (a T_STRING), replaced by QS_FORCE_NODE_NAME when that is set. */
char *TutGetNodeName(char *name);
T_BOOL TutGetSystemInfo(T_SYSTEM_INFO *info);

/* The next pseudo-random number, 0 to 32767, and the seed it comes from. */
T_INT4 TutRandom(void);
void TutRandomSeed(T_INT4 seed);

/* Frees *target when set, stores a new copy of value there and returns it. */
char *TutStringCopy(char **target, const char *value);
T_BOOL TutIdIsValid(const char *text);
/* At least three dot-separated parts, each a non-empty valid identifier. */
T_BOOL TutSlotIsValid(const char *text);
/* The mask's name into buffer (a T_STRING), or into one shared buffer when buffer is NULL. */
char *TutTypeToString(T_INT4 mask, char *buffer);

/* Conversions of the first identifier of a text. */
T_BOOL TutStringToType(T_INT4 *mask, const char *text);
T_BOOL TutStringToBool(T_BOOL *value, const char *text);
/* The identifier, lower-cased, in one shared 64-byte buffer, or NULL. */
const char *TutStringToId(const char *text);

/* Older entry points of the option copy callbacks. */
void TutCbOptionCopyBool(T_PTR option, T_CB_DATA data, T_PTR arg);
void TutCbOptionCopyInt4(T_PTR option, T_CB_DATA data, T_PTR arg);

/* The keyword store: key=value texts, keys compared without regard to case.  Keys keep at most
 * 29 characters, values 2047. */
T_BOOL TovEnvPut(const char *assignment);
const char *TovEnvGet(const char *key);

T_EXTERN_C_END

#endif
