// Token and environment expansion of "%"-delimited texts into process-wide buffers, filled
// under the process mutex.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "ovm_internal.h"

namespace {

constexpr size_t kBufferSize = 2000;

char g_token_buffer[kBufferSize];    // ovParseTokenString
char g_env_buffer[kBufferSize];      // TovStringExpandEnvVars
char g_handler_buffer[kBufferSize];  // the token handlers

// The text cut at every "%"; runs of "%" are one cut and empty pieces are dropped.
std::vector<std::string_view> pieces_of(const char *text) {
  std::vector<std::string_view> out;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t at = rest.find('%');
    std::string_view piece = rest.substr(0, at);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return out;
}

// Appends within the buffer, keeping at most kBufferSize - 1 characters.
void append(std::string &out, std::string_view text) {
  size_t room = kBufferSize - 1 - std::min(out.size(), kBufferSize - 1);
  out.append(text.substr(0, room));
}

T_STR finish(char *buffer, const std::string &text) {
  qs::copy_bounded(buffer, kBufferSize, text.c_str());
  return buffer;
}

T_STR handler_result(const std::string &text) { return finish(g_handler_buffer, text); }

T_STR token_instance(std::string_view) { return handler_result(std::to_string(getpid())); }

T_STR token_date(std::string_view) {
  std::time_t now = std::time(nullptr);
  char text[64] = "";
  if (ctime_r(&now, text) == nullptr) text[0] = '\0';
  size_t n = std::strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  return handler_result(text);
}

// An option's value as text: "True"/"False", an enumerated or string value, a number in "%f"
// form; the empty string for anything else.
T_STR token_opt(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::string name(rest);
  std::string value;
  qs::ErrStateGuard keep;
  T_OPTION option = name.empty() ? nullptr : TutOptionLookup(name.c_str());
  T_OPT_TYPE type = -1;
  if (option != nullptr && TutOptionGetType(option, &type)) {
    if (type == T_OPT_TYPE_BOOLEAN) {
      T_BOOL b = T_FALSE;
      if (TutOptionGetBool(option, &b)) value = b ? "True" : "False";
    } else if (type == T_OPT_TYPE_ENUM) {
      const char *s = nullptr;
      if (TutOptionGetEnum(option, &s) && s != nullptr) value = s;
    } else if (type == T_OPT_TYPE_STRING) {
      const char *s = nullptr;
      if (TutOptionGetStr(option, &s) && s != nullptr) value = s;
    } else if (type == T_OPT_TYPE_NUMERIC) {
      T_REAL8 num = 0.0;
      if (TutOptionGetNum(option, &num)) value = qs::format("%f", num);
    }
  }
  return handler_result(value);
}

struct Token {
  const char *word;
  T_STR (*handler)(std::string_view rest);
};

const Token token_list[] = {
    {"INSTANCE", token_instance},
    {"DATE", token_date},
    {"OPT", token_opt},
    {nullptr, nullptr},
};

T_STR find_token(std::string_view piece) {
  for (const Token *t = token_list; t->word != nullptr; ++t) {
    size_t n = std::strlen(t->word);
    if (piece.size() >= n && piece.compare(0, n, t->word) == 0) return t->handler(piece.substr(n));
  }
  return nullptr;
}

}  // namespace

extern "C" {

T_STR ovFindTokenString(T_CONST_STR piece) {
  if (piece == nullptr) return qs::fail<T_STR>(T_ERR_NULL_PTR, nullptr);
  qs::ProcessLock lock;
  return find_token(piece);
}

T_STR ovParseTokenString(T_CONST_STR text) {
  if (text == nullptr) return qs::fail<T_STR>(T_ERR_NULL_PTR, nullptr);
  qs::ProcessLock lock;
  std::vector<std::string_view> pieces = pieces_of(text);
  if (pieces.empty()) return nullptr;
  const bool leading = text[0] == '%';
  bool replaced = false;
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 || leading) {
      if (T_STR value = find_token(pieces[i]); value != nullptr) {
        append(out, value);
        replaced = true;
        continue;
      }
    }
    if (i > 0 && !replaced) append(out, "%");
    append(out, pieces[i]);
  }
  return finish(g_token_buffer, out);
}

T_STR TovStringExpandEnvVars(T_CONST_STR text) {
  if (text == nullptr) return qs::fail<T_STR>(T_ERR_NULL_PTR, nullptr);
  qs::ProcessLock lock;
  std::vector<std::string_view> pieces = pieces_of(text);
  if (pieces.empty()) return nullptr;
  bool name = text[0] == '%';
  std::string out;
  for (std::string_view piece : pieces) {
    if (!name) {
      append(out, piece);
    } else {
      std::string var(piece);
      if (const char *value = std::getenv(var.c_str()); value != nullptr) {
        append(out, value);
      } else {
        append(out, "%");
        append(out, piece);
        append(out, "%");
      }
    }
    name = !name;
  }
  return finish(g_env_buffer, out);
}

}  // extern "C"
