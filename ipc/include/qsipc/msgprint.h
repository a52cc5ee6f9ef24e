/* Printing messages and message types as readable text through a printf-style function (such
 * as TutOut or TutDebug).  Nested messages are indented by two blanks per level. */
#ifndef QSIPC_MSGPRINT_H
#define QSIPC_MSGPRINT_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* Writes the current indentation, one " " per call of func. */
void TipcMsgPrintIndent(T_OUT_FUNC func);
/* The header lines, the extension records and one block per field; T_TRUE when every field
 * was printed.  Errors 3, 507. */
T_BOOL TipcMsgPrint(T_IPC_MSG msg, T_OUT_FUNC func);
/* Warns that an unwanted message arrived and prints it to the output and to the debug file. */
T_BOOL TipcMsgPrintError(T_IPC_MSG msg);
T_BOOL TipcMtPrint(T_IPC_MT mt, T_OUT_FUNC func);

T_EXTERN_C_END

#endif
