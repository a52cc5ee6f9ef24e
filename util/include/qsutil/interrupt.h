/* Interrupt counting, file calls shielded from interrupts, shell commands and the audio player.
 *
 * The library's SIGINT handler only counts; program loops poll and reset the count, and the
 * interrupt that takes the count past the maximum (QS_INTERRUPT_MAX, default 5) aborts the
 * process. */
#ifndef QSUTIL_INTERRUPT_H
#define QSUTIL_INTERRUPT_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

void TutInterruptInit(void);
void TutSigintHandler(int signal_number);
T_INT4 TutInterruptGet(void);
void TutInterruptReset(void);
T_INT4 TutInterruptSet(T_INT4 count);
T_INT4 TutInterruptIncr(void);

/* Each makes its system call with SIGINT ignored, then installs the library's handler, and
 * returns what the system call returned (error 1 on failure, errno kept). */
int TutReadAtomic(int fd, void *buffer, T_INT4 size);
int TutWriteAtomic(int fd, const void *data, T_INT4 size);
int TutFsyncAtomic(int fd);
int TutUnlinkAtomic(const char *path);

/* Flushes standard output and standard error, then runs the command with system(). */
int TutSystem(const char *command);
/* Runs the command under /bin/sh, passes its standard output to TutOut as it arrives and waits
 * at most timeout seconds for it to end.  TRUE with the raw wait status in *status when it
 * ended; FALSE with error 9 on timeout (the command is stopped and reaped when kill_at_timeout
 * is TRUE). */
T_BOOL TutSystemTimeout(const char *command, T_REAL8 timeout, T_BOOL kill_at_timeout, int *status);

/* Plays a sound file on the audio device at a volume from 0.0 to 1.0. */
void TutPlayAudioFile(const char *path, T_REAL8 volume);

T_EXTERN_C_END

#endif
