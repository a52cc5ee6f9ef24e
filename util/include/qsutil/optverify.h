/* Ready-made option verify functions, the default unique subject of a process and the verify
 * function of allowed_commands, which installs the command gate.  Each verify function is
 * called as (option, candidate value, verify argument), prints its refusal through the output
 * function with the option's name and sets the error number. */
#ifndef QSUTIL_OPTVERIFY_H
#define QSUTIL_OPTVERIFY_H

#include "qsutil/types.h"
#include "qsutil/option.h"

T_EXTERN_C_BEGIN

/* A numeric value of at least 0.0; else error 4. */
T_BOOL TutOptionVerifyNonNeg(T_OPTION option, T_PTR value, T_PTR arg);
/* A whole number from -32768 to 32767; else error 7. */
T_BOOL TutOptionVerifyInt2(T_OPTION option, T_PTR value, T_PTR arg);
/* A message-log file: the new file is opened (a leading "@" appends) before the old one is
 * closed; arg is the text naming the messages logged ("incoming data-related", ...). */
T_BOOL TutOptionVerifyLogFile(T_OPTION option, T_PTR value, T_PTR arg);
/* The verify function of allowed_commands: every element must be a registered command; a
 * known value installs the command gate and makes the option read-only, the unknown value
 * removes the gate. */
T_BOOL TutOptionVerifyCommand(T_OPTION option, T_PTR value, T_PTR arg);

/* Writes "_<node>_<pid>" into buffer (a T_STRING), the pid in hexadecimal when it is negative;
 * with QS_FORCE_SHORT_NODE_NAME set the node name is cut at its first ".". */
char *TutOptionGetUniqueSubjectDefault(char *buffer, T_INT4 pid);

T_EXTERN_C_END

#endif
