/* Encryption: the cipher behind message sealing and encrypted connections, its 6-bit text form,
 * the key table of sealed messages, sealing itself, and switching a connection's encryption on
 * and off.
 *
 * The cipher is AES-256-GCM (OpenSSL 3) with keys derived by HKDF-SHA256.  Data encoded with a
 * key record ("message form") is: one format byte (1), a random 96-bit nonce, the ciphertext and
 * the 16-byte tag; a wrong key or a changed byte fails to decode.  A connection's own frames use
 * per-direction keys agreed by an X25519 exchange, never sent (see TovSetEncryptionOn).
 *
 * Results of TovEncode/TovDecode, TovUserEncode/TovUserDecode and the text calls live in buffers
 * of the calling thread, one per direction: valid until the next call of the same kind on that
 * thread.  Every failure leaves no output (NULL, 0). */
#ifndef QSIPC_CRYPT_H
#define QSIPC_CRYPT_H

#include "qsipc/types.h"
#include "qsipc/conn.h"

T_EXTERN_C_BEGIN

/* A key record: on (1 encryption on, 0 off), the key's length in bytes and the key bytes. */
typedef struct T_OV_KEY_STRUCT {
  T_INT4 on;
  T_INT4 key_length;
  T_PTR key;
} T_OV_KEY_STRUCT, *T_OV_KEY;

/* The cipher with a key of any non-zero length.  FALSE (error 3 for NULL arguments, 7 for a key
 * of length 0 or a negative length, 505 for data that does not decode) with no output. */
T_BOOL TovUserEncode(T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_PTR key,
                     T_INT4 key_length);
T_BOOL TovUserDecode(T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_PTR key,
                     T_INT4 key_length);

/* With a record that is off (or NULL) the outputs are the input and the result TRUE; else the
 * cipher with the record's key, in process or through the encrypt server when the option
 * use_encrypt_server is on. */
T_BOOL TovEncode(T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_OV_KEY key);
T_BOOL TovDecode(T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_OV_KEY key);

/* The 6-bit text form: the encoded length in 8 characters, then 4 characters per 3 bytes (codes
 * 33 to 96, "`" for 0), then NUL.  TovDecodeBCD refuses a stored length that is negative or
 * larger than the text's groups hold (error 505). */
T_INT4 TovEncodeBCDSize(T_INT4 length);
T_INT4 TovDecodeBCDSize(T_CONST_STR text);
T_BOOL TovEncodeBCD(T_PTR data, T_INT4 length, T_STR *text_return, T_OV_KEY key);
T_BOOL TovDecodeBCD(T_CONST_STR text, T_PTR *data_return, T_INT4 *length_return, T_OV_KEY key);

/* The key table of sealing: one global key (subject NULL) and one key per subject (the default
 * subject prefix added).  A NULL key with a non-zero length is error 3.  Get returns the key in a
 * buffer of the calling thread, valid until its next key call; no key is length 0. */
T_BOOL TovMsgSetEncryptKey(T_CONST_STR subject, T_PTR key, T_INT4 key_length);
T_BOOL TovMsgGetEncryptKey(T_CONST_STR subject, T_PTR *key_return, T_INT4 *key_length_return);

/* Whether a message has the sealed form: five fields, int4 1, three int4 formats, binary. */
T_BOOL TovMsgIsEncrypted(T_IPC_MSG msg);
/* A new sealed message of the same type and header (NULL key: the destination's key); NULL
 * without a key or when the cipher fails. */
T_IPC_MSG TovMsgSeal(T_IPC_MSG msg, T_PTR key, T_INT4 key_length);
/* The message a sealed one holds, its header properties as sealed; a message that is not sealed
 * gives a copy of itself.  NULL without a key, with a wrong key or with damaged contents, or when
 * the sealed packet's type or destination differ from the sealed message's header. */
T_IPC_MSG TovMsgUnseal(T_IPC_MSG msg, T_PTR key, T_INT4 key_length);

/* Switches the connection's encryption on: a fresh X25519 exchange in a message of type 3
 * (command 2, answered by command 3); both ends derive one key per direction by HKDF-SHA256 over
 * the shared secret, both ends' random bytes and public keys and, when key is given, that
 * pre-shared key, which never travels (only its fingerprint does; the answering end must hold
 * the key in its registry, TovConnCryptKeyAdd).  Until the answer is processed the connection
 * sends nothing else.  FALSE when the request cannot be sent, no answer comes within 30 seconds,
 * the peer refused (an unknown pre-shared key) or the answer does not hold together. */
T_BOOL TovSetEncryptionOn(T_IPC_CONN conn, T_PTR key, T_INT4 key_length);
T_BOOL TovSetEncryptionOff(T_IPC_CONN conn);
/* Adds a pre-shared key that this process accepts when a peer switches encryption on with it
 * (error 3 for NULL, 7 for length 0). */
T_BOOL TovConnCryptKeyAdd(T_PTR key, T_INT4 key_length);
/* The encode and decode callbacks of an encrypted connection, installed with the connection's
 * key record when encryption goes on.  A failure leaves no packet: the send fails, the frame is
 * refused with error 505. */
void TovEncodeCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TovDecodeCb(T_PTR conn, T_CB_DATA data, T_PTR arg);

T_EXTERN_C_END

#endif
