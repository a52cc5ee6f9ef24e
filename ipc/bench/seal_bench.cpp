// Sealed messages on one core.  A message of a sealed type carries one binary field of the given
// size to a subject with a key of its own (set in the key table, as an application sets it).
//  - BM_Seal: TovMsgSeal with the destination's key, the sealed message destroyed.
//  - BM_Unseal: TovMsgUnseal of one sealed message, the plaintext message destroyed.
//  - BM_SealedSend: TipcConnMsgSend of the plaintext message on a connection whose type is
//    sealed, so each send seals it into the write buffer; the other end of the socket pair is
//    drained by hand (nothing is read back).  The figure is sealed messages sent per second.
//  - BM_SealedRoundTrip: the same sends, and a connection on the other end reads, unseals and
//    processes every message (both ends in this thread: one core does both sides' work).
//  - BM_FrameCipher: what an encrypted connection does per frame, AES-256-GCM sealing (0) or
//    opening (1) of a packet of the size under a nonce of its own, with the context kept.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connpair.h"
#include "crypt/cipher.h"
#include "qsipc.h"

namespace {

constexpr T_INT4 kSealedType = 9111;
const char kSubject[] = "/bench/sealed";
const char kKey[] = "the benchmark's subject key";

T_IPC_MT sealed_type() {
  T_IPC_MT mt = TipcMtLookupByNum(kSealedType);
  if (mt == nullptr) {
    mt = TipcMtCreate("bench_sealed", kSealedType, "binary");
    TovMtSetEncryption(mt, 1);
    TovMsgSetEncryptKey(kSubject, const_cast<char *>(kKey), static_cast<T_INT4>(sizeof kKey - 1));
  }
  return mt;
}

T_IPC_MSG payload_msg(size_t size) {
  std::vector<char> payload(size, 'q');
  T_IPC_MSG msg = TipcMsgCreate(sealed_type());
  TipcMsgSetDest(msg, kSubject);
  TipcMsgAppendBinary(msg, payload.data(), static_cast<T_INT4>(size));
  return msg;
}

void BM_Seal(benchmark::State &state) {
  T_IPC_MSG msg = payload_msg(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    T_IPC_MSG sealed = TovMsgSeal(msg, nullptr, 0);
    if (sealed == nullptr) {
      state.SkipWithError("sealing failed");
      break;
    }
    TipcMsgDestroy(sealed);
  }
  state.SetItemsProcessed(state.iterations());
  TipcMsgDestroy(msg);
}
BENCHMARK(BM_Seal)->Arg(16)->Arg(128)->Arg(1024);

void BM_Unseal(benchmark::State &state) {
  T_IPC_MSG msg = payload_msg(static_cast<size_t>(state.range(0)));
  T_IPC_MSG sealed = TovMsgSeal(msg, nullptr, 0);
  for (auto _ : state) {
    T_IPC_MSG plain = sealed != nullptr ? TovMsgUnseal(sealed, nullptr, 0) : nullptr;
    if (plain == nullptr) {
      state.SkipWithError("unsealing failed");
      break;
    }
    TipcMsgDestroy(plain);
  }
  state.SetItemsProcessed(state.iterations());
  if (sealed != nullptr) TipcMsgDestroy(sealed);
  TipcMsgDestroy(msg);
}
BENCHMARK(BM_Unseal)->Arg(16)->Arg(128)->Arg(1024);

// Reads whatever the raw end holds now.
void drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Messages of the size per batch that the socket pair holds without blocking the sender.
T_INT4 batch_of(int64_t size) { return static_cast<T_INT4>(std::max<int64_t>(1, 65536 / (size + 256))); }

void BM_SealedSend(benchmark::State &state) {
  T_IPC_MSG msg = payload_msg(static_cast<size_t>(state.range(0)));
  const T_INT4 batch = batch_of(state.range(0));
  qstest::RawConn pair;
  fcntl(pair.raw, F_SETFL, fcntl(pair.raw, F_GETFL) | O_NONBLOCK);
  for (auto _ : state) {
    for (T_INT4 i = 0; i < batch; ++i) {
      if (!TipcConnMsgSend(pair.conn, msg)) {
        state.SkipWithError("send failed");
        break;
      }
    }
    TipcConnFlush(pair.conn);
    drain(pair.raw);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  TipcMsgDestroy(msg);
}
BENCHMARK(BM_SealedSend)->Arg(16)->Arg(128)->Arg(1024);

T_INT4 g_processed = 0;
void on_sealed(T_PTR, T_CB_DATA, T_PTR) { ++g_processed; }

void BM_SealedRoundTrip(benchmark::State &state) {
  T_IPC_MSG msg = payload_msg(static_cast<size_t>(state.range(0)));
  qstest::ConnPair pair;
  const T_INT4 batch = batch_of(state.range(0));
  TipcConnProcessCbCreate(pair.b, sealed_type(), on_sealed, nullptr);
  for (auto _ : state) {
    g_processed = 0;
    for (T_INT4 i = 0; i < batch; ++i) TipcConnMsgSend(pair.a, msg);
    TipcConnFlush(pair.a);
    while (g_processed < batch) {
      if (!TipcConnCheck(pair.b, T_IO_CHECK_READ, 5.0) || !TipcConnMainLoop(pair.b, 0.0)) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  TipcMsgDestroy(msg);
}
BENCHMARK(BM_SealedRoundTrip)->Arg(16)->Arg(128)->Arg(1024);

void BM_FrameCipher(benchmark::State &state) {
  namespace crypt = qs::ipc::crypt;
  const auto size = static_cast<size_t>(state.range(0));
  const bool open = state.range(1) != 0;
  uint8_t key[crypt::kKeySize] = {7};
  crypt::Aead seal, unseal;
  seal.set_key(key, true);
  unseal.set_key(key, false);
  std::vector<uint8_t> packet(size, 'q'), frame(size + crypt::kTagSize), out(size);
  uint8_t nonce[crypt::kNonceSize] = {};
  seal.seal(nonce, {}, packet.data(), size, frame.data());
  uint64_t count = 0;
  for (auto _ : state) {
    bool ok;
    if (open) {
      ok = unseal.open(nonce, {}, frame.data(), frame.size(), out.data());
    } else {
      std::memcpy(nonce + 4, &++count, 8);
      ok = seal.seal(nonce, {}, packet.data(), size, frame.data());
    }
    if (!ok) {
      state.SkipWithError("cipher failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameCipher)->Args({200, 0})->Args({200, 1})->Args({1100, 0});

}  // namespace
